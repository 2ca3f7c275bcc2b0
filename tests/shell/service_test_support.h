// Test support for the service plug-ins: calling members by name through
// IDispatch as the page's bridge does, values made and read back, and a
// plug-in instance created from its factory and initialised with a core.
#ifndef SARVO_TESTS_SHELL_SERVICE_TEST_SUPPORT_H_
#define SARVO_TESTS_SHELL_SERVICE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "nwk/plugin.h"
#include "nwk/ui_dispatcher.h"
#include "tests/shell/zip_test_support.h"
#include "tests/support/test_util.h"

namespace sarvo::test {

// A result variant that clears itself.
struct Value {
  Value() { nwk::VariantInit(&v); }
  ~Value() { nwk::VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  nwk::VARIANT v;
  nwk::VARTYPE vt() const { return v.vt; }
  bool IsTrue() const { return v.vt == nwk::VT_BOOL && v.boolVal == nwk::VARIANT_TRUE; }
  bool IsFalse() const { return v.vt == nwk::VT_BOOL && v.boolVal == nwk::VARIANT_FALSE; }
  std::u16string Text() const;
  std::string Utf8() const;
};

// A member call by name: GetIDsOfNames, then Invoke with the arguments in
// script order (the call takes them over and clears them). flags default to
// a method call. DISP_E_UNKNOWNNAME for an unknown name.
nwk::HRESULT CallMember(nwk::IDispatch* object, const char16_t* name,
                        std::vector<nwk::VARIANT> args, nwk::VARIANT* result,
                        nwk::WORD flags = nwk::DISPATCH_METHOD);
// A property get / put by name.
nwk::HRESULT GetMember(nwk::IDispatch* object, const char16_t* name, nwk::VARIANT* result);
nwk::HRESULT PutMember(nwk::IDispatch* object, const char16_t* name, nwk::VARIANT value);

nwk::VARIANT S(const std::string& utf8);
nwk::VARIANT I4(int32_t v);
nwk::VARIANT UI4(uint32_t v);
nwk::VARIANT R8(double v);
nwk::VARIANT B(bool v);
// One new reference of object.
nwk::VARIANT D(nwk::IDispatch* object);

// A built-in created through its factory, initialised with core and a
// non-null browser stand-in, as IDispatch (one reference).
nwk::IDispatch* MakePlugin(nwk::PluginFactory factory, nwk::ICore* core);

// A script object (nwk CObject) with the given properties.
nwk::IDispatch* MakeOptions(std::vector<std::pair<std::u16string, nwk::VARIANT>> properties);

// How a worker job ended: the final callback, or none (cancelled).
struct JobEnd {
  bool succeeded = false;
  bool failed = false;
  nwk::HRESULT error = 0;
};

// A temporary folder, a queue dispatcher (the test thread is the UI
// thread), a stand-in core that resolves paths against the folder, and
// success/fail recorders.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : m_core(&m_ui) { m_core.set_base(m_tmp.path()); }
  ~ServiceFixture() override { m_ui.Shutdown(); }

  // Options holding success and fail (and the given properties).
  nwk::IDispatch* JobOptions(std::vector<std::pair<std::u16string, nwk::VARIANT>> properties);
  // Calls member(options) and pumps the UI thread until the job has ended
  // and released its callbacks. *started gets the call's boolean result.
  JobEnd RunJob(nwk::IDispatch* plugin, const char16_t* member, nwk::IDispatch* options,
                bool* started = nullptr);
  std::string Path(const std::string& name) const { return m_tmp.path() + "/" + name; }

  TempDir m_tmp;
  nwk::CQueueUiDispatcher m_ui;
  ZipTestCore m_core;
  CallbackRecorder m_success;
  CallbackRecorder m_fail;
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SHELL_SERVICE_TEST_SUPPORT_H_
