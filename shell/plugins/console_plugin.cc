// The "console" plug-in: log writes the page's debug text to standard error
// (the debugger output of this platform); showJsError decides whether a
// script error shows a dialog.
#include <cstdio>

#include "common/utf.h"
#include "shell/plugins/builtin_base.h"

namespace sarvo::shell {

using namespace nwk;

namespace {
constexpr DISPID kLog = -6999;
constexpr DISPID kShowJsError = -6998;
const MemberEntry kMembers[] = {
    {kLog, u"log", MemberKind::kMethod},
    {kShowJsError, u"showJsError", MemberKind::kGetPut},
};
}  // namespace

class CConsolePlugin final : public CBuiltinPlugin {
 public:
  // The count must match the rows of kMembers. m_show has to be a valid empty variant before the
  // first put, because VariantCopy clears its destination first.
  CConsolePlugin() : CBuiltinPlugin(kMembers, 2) { VariantInit(&m_show); }

 protected:
  bool checks_flags() const override { return true; }
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    if (id == kLog) {
      // The get bit is tested first, so flags that combine get and method yield an empty value and
      // print nothing.
      if (flags & DISPATCH_PROPERTYGET) {
        if (result) VariantInit(result);
        return S_OK;
      }
      if (args.count() == 0) return E_FAIL;
      // Only a string is printed; another type is accepted with S_OK and no output.
      if (args[0].vt == VT_BSTR) {
        // A null BSTR counts as empty: SysStringLen gives 0 for it, and the literal supplies a
        // valid pointer.
        const std::string text = sarvo::Utf16ToUtf8(
            std::u16string(args[0].bstrVal ? args[0].bstrVal : u"", SysStringLen(args[0].bstrVal)));
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
      }
      return S_OK;
    }
    if (flags & DISPATCH_METHOD) return E_FAIL;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (args.count() < 1) return E_INVALIDARG;
      return VariantCopy(&m_show, &args[0]);
    }
    if (result == nullptr) return E_INVALIDARG;
    // The caller's variant may be uninitialised, and VariantCopy would try to clear whatever it
    // seemed to hold.
    VariantInit(result);
    return VariantCopy(result, &m_show);
  }

 private:
  ~CConsolePlugin() override { VariantClear(&m_show); }
  VARIANT m_show;
};

HRESULT CreateConsolePlugin(REFIID riid, void** object) {
  return CreateBuiltin<CConsolePlugin>(riid, object);
}

}  // namespace sarvo::shell
