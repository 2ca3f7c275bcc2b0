// The "dragfile" plug-in: page elements (by id) bound to callbacks for
// files dropped on them from outside. The window's drop handling asks
// get(id) for the element under the pointer and its ancestors.
#include <map>
#include <string>

#include "nwk/script_object.h"
#include "shell/plugins/builtin_base.h"

namespace sarvo::shell {

using namespace nwk;

namespace {
// These ids tie a row of kMembers to its branch in Call, which takes every id other than kBind as
// get.
constexpr DISPID kBind = -6999;
constexpr DISPID kGet = -6998;
const MemberEntry kMembers[] = {
    {kBind, u"bind", MemberKind::kMethod},
    {kGet, u"get", MemberKind::kMethod},
};
}  // namespace

class CDragFilePlugin final : public CBuiltinPlugin {
 public:
  // The 2 is the number of rows in kMembers and must change with it.
  CDragFilePlugin() : CBuiltinPlugin(kMembers, 2) {}

 protected:
  bool checks_flags() const override { return true; }
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    if (id == kBind) {
      if (args.count() < 2) return E_INVALIDARG;
      if (args[0].vt != VT_BSTR) return E_INVALIDARG;
      // SysStringLen is 0 for a null BSTR, so a null id becomes the empty key, and an id with
      // embedded zeros keeps its full length.
      const std::u16string key(args[0].bstrVal ? args[0].bstrVal : u"",
                               SysStringLen(args[0].bstrVal));
      auto old = m_bindings.find(key);
      if (old != m_bindings.end()) {
        // The old binding goes before the new callback is looked at, so a null callback unbinds:
        // after bind("a", f) and bind("a", null), get("a") finds nothing.
        Clear(old->second);
        m_bindings.erase(old);
      }
      if (args[1].vt != VT_DISPATCH || args[1].pdispVal == nullptr) return S_OK;
      Binding b;
      VariantInit(&b.callback);
      VariantInit(&b.context);
      // VariantCopy clears its destination first, so both fields have to be initialised above. It
      // also takes a reference on the callback.
      VariantCopy(&b.callback, &args[1]);
      if (args.count() >= 3 && args[2].vt != VT_EMPTY) VariantCopy(&b.context, &args[2]);
      m_bindings[key] = b;
      return S_OK;
    }
    // get
    if (args.count() < 1 || args[0].vt != VT_BSTR) return E_INVALIDARG;
    const std::u16string key(args[0].bstrVal ? args[0].bstrVal : u"",
                             SysStringLen(args[0].bstrVal));
    auto it = m_bindings.find(key);
    // An unknown id is no error: result is left as the caller passed it.
    if (it == m_bindings.end() || result == nullptr) return S_OK;
    CObject* object = CObject::New();
    if (object == nullptr) return E_OUTOFMEMORY;
    object->Put(u"callback", it->second.callback);
    object->Put(u"context", it->second.context);
    VariantInit(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = object;
    return S_OK;
  }

 private:
  // Has no destructor, so the plain copy into the map hands over the references; whoever drops an
  // entry must call Clear first.
  struct Binding {
    VARIANT callback;
    VARIANT context;
  };
  static void Clear(Binding& b) {
    VariantClear(&b.callback);
    VariantClear(&b.context);
  }
  ~CDragFilePlugin() override {
    for (auto& [k, b] : m_bindings) Clear(b);
  }
  std::map<std::u16string, Binding> m_bindings;
};

HRESULT CreateDragFilePlugin(REFIID riid, void** object) {
  return CreateBuiltin<CDragFilePlugin>(riid, object);
}

}  // namespace sarvo::shell
