// A host for the disk plug-in in tests: a core with a message window and
// the script object factory, and calls through IDispatch by name with
// arguments in script order, as a page makes them.
#ifndef SARVO_TESTS_PLUGIN_PLUGIN_HARNESS_H_
#define SARVO_TESTS_PLUGIN_PLUGIN_HARNESS_H_

#include <atomic>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "nwk/plugin.h"
#include "nwk/window.h"

// The disk plug-in's export, linked in from its static core.
extern "C" nwk::HRESULT CreateInterface(nwk::REFIID riid, void** object);

namespace sarvo::test {

class FakeCore final : public nwk::ICore {
 public:
  explicit FakeCore(nwk::HWND window) : m_window(window) {}
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** out) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override { return --m_refs; }  // lives on the test's stack
  nwk::HRESULT CreateBrowserWindow(nwk::BSTR, nwk::VARIANT_BOOL, nwk::VARIANT*, nwk::VARIANT*,
                                   nwk::IDispatch**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HWND GetWindowHandle() override { return m_window; }
  nwk::HRESULT GetPlugin(nwk::BSTR, nwk::IDispatch**) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT ResolvePath(nwk::BSTR, nwk::BSTR*) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT CreateObject(nwk::BSTR type, nwk::IDispatch** object) override;
  nwk::ULONG refs() const { return m_refs; }

 private:
  nwk::HWND m_window;
  std::atomic<nwk::ULONG> m_refs{0};
};

// Owns a VARIANT; clears it at the end.
struct Var {
  Var() { nwk::VariantInit(&v); }
  ~Var() { nwk::VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  nwk::VARIANT v;
};

nwk::VARIANT S(const std::u16string& text);  // a new BSTR variant (callee does not free)
nwk::VARIANT B(bool value);
nwk::VARIANT I(int32_t value);
nwk::VARIANT D(nwk::IDispatch* object);
nwk::VARIANT Null();

// Invoke by name with the given flags; args in script order. The variants
// of args are cleared afterwards.
nwk::HRESULT InvokeByName(nwk::IDispatch* object, const char16_t* name, nwk::WORD flags,
                          std::vector<nwk::VARIANT> args, nwk::VARIANT* result);
// A method that returns a code: the code, or the Invoke failure.
int32_t CallCode(nwk::IDispatch* object, const char16_t* name, std::vector<nwk::VARIANT> args);

// Property reads of script objects.
std::u16string StrProp(nwk::IDispatch* object, const char16_t* name);
double NumProp(nwk::IDispatch* object, const char16_t* name);
bool BoolProp(nwk::IDispatch* object, const char16_t* name);
// Element i of a script array (a new reference), or null.
nwk::IDispatch* Item(nwk::IDispatch* array, int i);
int Length(nwk::IDispatch* array);

}  // namespace sarvo::test

#endif  // SARVO_TESTS_PLUGIN_PLUGIN_HARNESS_H_
