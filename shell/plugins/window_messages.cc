// Message table, window properties, show and delivery requests.
#include "shell/plugins/window_messages.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace sarvo::shell {

using namespace nwk;

namespace {

// Gives script named messages between windows, a show request and a target id, on top of the
// socket layer. Setting a property opens the window's endpoint on demand. Requests arrive at
// OnMessage, and Deliver looks the name up in the table and runs its callback. Send and
// ShowExisting go the other way and find their windows by a marker property. The msg object checks
// script arguments and passes them on to the window's message table, which holds callbacks and
// contexts until they are unregistered or cleared.
constexpr int kMaxShowCode = 11;   // SW_HIDE (0) .. SW_FORCEMINIMIZE (11)
// A callback may send in turn, and that wait serves further deliveries on the same stack. With 32
// running, the next is answered E_FAIL.
constexpr int kMaxNesting = 32;    // deliveries inside deliveries

// A member needs its id both in kMsgMembers, where it is found, and in the switch in Invoke.
enum : DISPID {
  kRegisterMsg = -9956,
  kUnregisterMsg = -9955,
  kSendMsg = -9954,
  kUniqueId = -9953,
};

const MemberEntry kMsgMembers[] = {
    {kRegisterMsg, u"registerMsg", MemberKind::kMethod},
    {kUnregisterMsg, u"unregisterMsg", MemberKind::kMethod},
    {kSendMsg, u"sendMsg", MemberKind::kMethod},
    {kUniqueId, u"uniqueID", MemberKind::kGetPut},
};

// SysStringLen gives the length, so NULs inside the string are kept. A value that is not a string
// gives an empty one.
std::u16string Str(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                      : std::u16string();
}

// A value as a string (target ids and names may be numbers in script).
bool AsString(const VARIANT& v, std::u16string* out) {
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return false;
  *out = Str(t);
  VariantClear(&t);
  return true;
}

}  // namespace

CWindowMessages::CWindowMessages(std::function<void(int)> show) : m_show(std::move(show)) {}

CWindowMessages::~CWindowMessages() { Clear(); }

void CWindowMessages::Clear() {
  // Swapped out first, so code run by releasing a callback finds the table empty, not half torn
  // down.
  std::map<std::u16string, Entry> table;
  table.swap(m_table);
  for (auto& [name, e] : table) {
    if (e.callback) e.callback->Release();
    VariantClear(&e.context);
  }
  m_endpoint.reset();
  m_props.clear();
}

bool CWindowMessages::Register(const std::u16string& name, IDispatch* callback,
                               const VARIANT& context) {
  // A name already taken is refused and its first callback stays.
  if (callback == nullptr || m_table.count(name) != 0) return false;
  Entry& e = m_table[name];
  callback->AddRef();
  e.callback = callback;
  VariantInit(&e.context);
  VariantCopy(&e.context, &context);
  return true;
}

void CWindowMessages::Unregister(const std::u16string& name) {
  auto it = m_table.find(name);
  if (it == m_table.end()) return;
  Entry e = it->second;
  // Erased before the release, so whatever the release runs finds the name free. The copy in e
  // carries the references out.
  m_table.erase(it);
  if (e.callback) e.callback->Release();
  VariantClear(&e.context);
}

bool CWindowMessages::EnsureEndpoint() {
  if (m_endpoint) return true;
  std::string error;
  const std::string dir = ipc::RuntimeDir(&error);
  ipc::CEndpoint* e = dir.empty() ? nullptr
                                  : ipc::CEndpoint::Open(
                                        dir,
                                        [this](UINT_MSG msg, WPARAM w, LPARAM l) -> LRESULT {
                                          if (m_send) return m_send(msg, w, l);
                                          bool handled = false;
                                          return OnMessage(msg, w, l, &handled);
                                        },
                                        &error);
  if (e == nullptr) {
    fprintf(stderr, "sarvo: window socket: %s\n", error.c_str());
    return false;
  }
  m_endpoint.reset(e);
  for (const auto& [name, value] : m_props) m_endpoint->SetProperty(name, value);
  return true;
}

bool CWindowMessages::SetProperty(const std::u16string& name, uint32_t value) {
  // Recorded before the socket is tried: on false the value is kept, and EnsureEndpoint hands it
  // over once a socket opens.
  m_props[name] = value;
  if (!EnsureEndpoint()) return false;
  m_endpoint->SetProperty(name, value);
  return true;
}

uint32_t CWindowMessages::Property(const std::u16string& name) const {
  auto it = m_props.find(name);
  return it == m_props.end() ? 0 : it->second;
}

bool CWindowMessages::SetTargetId(const std::u16string& id) {
  // The id is itself the property name senders look for, so the old one is withdrawn first or the
  // window would answer to both. An empty id only withdraws.
  if (!m_target.empty()) {
    m_props.erase(m_target);
    if (m_endpoint) m_endpoint->RemoveProperty(m_target);
  }
  m_target = id;
  if (id.empty()) return true;
  return SetProperty(id, kTargetMarker);
}

LRESULT CWindowMessages::OnMessage(UINT_MSG msg, WPARAM wparam, LPARAM lparam, bool* handled) {
  if (msg == ipc::kMsgShow) {
    *handled = true;
    // Only the show codes there are; anything else is refused untouched.
    if (lparam < 0 || lparam > kMaxShowCode) return static_cast<LRESULT>(E_INVALIDARG);
    // The 0 below tells the sender that the code was accepted; ShowExisting counts only that as
    // shown.
    if (m_show) m_show(static_cast<int>(lparam));
    return 0;
  }
  if (msg == ipc::kMsgDeliver) {
    *handled = true;
    return Deliver(wparam, lparam);
  }
  return 0;
}

LRESULT CWindowMessages::Deliver(WPARAM, LPARAM lparam) {
  const auto* d = reinterpret_cast<const ipc::Delivery*>(lparam);
  if (d == nullptr || d->sender_uid != geteuid() || d->size > ipc::kMaxRequest) {
    return static_cast<LRESULT>(E_FAIL);
  }
  std::u16string name, data;
  if (!ipc::DecodeDelivery(d->bytes, d->size, &name, &data)) return static_cast<LRESULT>(E_FAIL);
  auto it = m_table.find(name);
  if (it == m_table.end() || m_depth >= kMaxNesting) return static_cast<LRESULT>(E_FAIL);
  IDispatch* callback = it->second.callback;
  // The call works on its own copy of the context and its own reference to the callback, because
  // the callback may unregister its name and so drop those of the table.
  VARIANT context;
  VariantInit(&context);
  VariantCopy(&context, &it->second.context);
  callback->AddRef();
  VARIANT arg = MakeBstrVariant(data);
  VARIANT result;
  VariantInit(&result);
  ++m_depth;
  HRESULT hr = CallBack(callback, {arg, context}, &result);
  --m_depth;
  callback->Release();
  VariantClear(&arg);
  VariantClear(&context);
  LRESULT answer = static_cast<LRESULT>(hr);
  if (SUCCEEDED(hr)) {
    VARIANT n;
    VariantInit(&n);
    // Booleans are taken apart from numbers because a true VARIANT converts to -1, not 1. A result
    // of "7" answers 7, and one that has no number answers 0. A failed call answers its HRESULT.
    if (result.vt == VT_BOOL) {
      answer = result.boolVal ? 1 : 0;
    } else if (SUCCEEDED(VariantChangeType(&n, &result, 0, VT_I4))) {
      answer = n.lVal;
    } else {
      answer = 0;
    }
    VariantClear(&n);
  }
  VariantClear(&result);
  return answer;
}

bool CWindowMessages::Send(const std::u16string& target, const std::u16string& name,
                           const std::u16string& data, int timeout_ms) {
  const std::string dir = ipc::RuntimeDir();
  if (dir.empty() || target.empty()) return false;
  const std::vector<uint8_t> bytes = ipc::EncodeDelivery(name, data);
  if (bytes.size() > ipc::kMaxRequest) return false;
  int answered = 0;
  ipc::SendToWindows(dir, target, kTargetMarker, ipc::kMsgDeliver, bytes, timeout_ms, &answered,
                     nullptr);
  // True means that some window replied, even with an error such as E_FAIL for a name it has not
  // registered.
  return answered > 0;
}

bool CWindowMessages::ShowExisting(const std::u16string& name) {
  const std::string dir = ipc::RuntimeDir();
  if (dir.empty()) return false;
  std::vector<uint8_t> code(4);
  const int32_t sw_shownormal = 1;
  // Four bytes in machine order, as the receiving endpoint reads them back.
  std::memcpy(code.data(), &sw_shownormal, 4);
  bool shown = false;
  ipc::SendToWindows(dir, name + u"_UniquePropName", kUniqueMarker, ipc::kMsgShow, code,
                     ipc::kDefaultTimeoutMs, nullptr, [&shown](LRESULT a) {
                       if (a == 0) shown = true;
                     });
  return shown;
}

// ---- msg object ----

CMsgDispatch::CMsgDispatch(CWindowMessages* messages)
    : CTableDispatch(kMsgMembers, sizeof(kMsgMembers) / sizeof(kMsgMembers[0]),
                     "CMsgDispatch::GetIDsOfNames"),
      m_messages(messages) {}

HRESULT CMsgDispatch::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO*, UINT*) {
  const MemberEntry* entry = table().Find(id);
  if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
  HRESULT hr = CMemberTable::CheckFlags(*entry, flags);
  if (FAILED(hr)) return hr;
  if (m_messages == nullptr) return E_FAIL;
  CArgs args(params);
  // Script that runs during a send may drop the last outside reference to this object. The cases
  // therefore leave by break, not return, to reach the Release below.
  AddRef();
  switch (id) {
    case kRegisterMsg: {
      if (args.count() != 2 && args.count() != 3) {
        hr = E_NOTIMPL;
        break;
      }
      if (args[0].vt != VT_BSTR || args[1].vt != VT_DISPATCH || args[1].pdispVal == nullptr) {
        hr = E_INVALIDARG;
        break;
      }
      VARIANT none;
      // Without a third argument the callback gets an empty context. A duplicate name is no error,
      // only a false result.
      VariantInit(&none);
      const bool added =
          m_messages->Register(Str(args[0]), args[1].pdispVal, args.count() == 3 ? args[2] : none);
      if (result) *result = MakeBoolVariant(added);
      break;
    }
    case kUnregisterMsg:
      if (args.count() != 1) {
        hr = E_NOTIMPL;
        break;
      }
      if (args[0].vt != VT_BSTR) {
        hr = E_INVALIDARG;
        break;
      }
      m_messages->Unregister(Str(args[0]));
      // True also when the name was not registered.
      if (result) *result = MakeBoolVariant(true);
      break;
    case kSendMsg: {
      if (args.count() != 2 && args.count() != 3) {
        hr = E_NOTIMPL;
        break;
      }
      std::u16string target, name, data;
      // Target and name may be numbers, so 42 and "42" reach the same window; data must be a
      // string, and is sent empty when left out.
      if (!AsString(args[0], &target) || !AsString(args[1], &name) ||
          (args.count() == 3 && args[2].vt != VT_BSTR)) {
        hr = E_INVALIDARG;
        break;
      }
      if (args.count() == 3) data = Str(args[2]);
      const bool sent = m_messages->Send(target, name, data);
      if (result) *result = MakeBoolVariant(sent);
      break;
    }
    case kUniqueId:
      if (CMemberTable::IsGet(flags)) {
        if (result == nullptr) {
          hr = E_INVALIDARG;
          break;
        }
        *result = MakeBstrVariant(m_messages->target_id());
        break;
      }
      if (args.count() != 1) {
        hr = E_NOTIMPL;
        break;
      }
      if (args[0].vt != VT_BSTR) {
        hr = E_INVALIDARG;
        break;
      }
      m_messages->SetTargetId(Str(args[0]));
      break;
    default:
      hr = E_NOTIMPL;
  }
  Release();
  return hr;
}

}  // namespace sarvo::shell
