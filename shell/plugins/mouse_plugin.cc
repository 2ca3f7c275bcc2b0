// The "mouse" plug-in: button state (XQueryPointer), synthetic clicks
// (XTest) and the cursor position (XQueryPointer, XWarpPointer).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include "nwk/dispatch.h"
#include "shell/plugins/builtin_base.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Answers script calls about the mouse over the X connection that GDK holds; without an X11
// display, button tests, clicks and moves give false and a position reads as 0. Call picks the
// member by its identifier and goes through the helpers: QueryPointer reads position and buttons
// in one request, Warp moves the pointer, and Click sends a press and a release. A click with
// coordinates warps first and is sent only if that worked.
enum : DISPID {
  kIsBtnDown = -10000,
  kClick = -9999,
  kX = -9998,
  kY = -9997,
  kLBtn = -9996,
  kRBtn = -9995,
  kMBtn = -9994,
};
// A member needs both an entry here and a case in Call. A kGetPut member arrives under one
// identifier for reading and writing, and Call tells them apart by flags.
const MemberEntry kMembers[] = {
    {kIsBtnDown, u"isBtnDown", MemberKind::kMethod}, {kClick, u"click", MemberKind::kMethod},
    {kX, u"x", MemberKind::kGetPut},                 {kY, u"y", MemberKind::kGetPut},
    {kLBtn, u"LBTN", MemberKind::kGet},              {kRBtn, u"RBTN", MemberKind::kGet},
    {kMBtn, u"MBTN", MemberKind::kGet},
};

Display* XDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  // GDK can run on another back end, where there is no Xlib display to hand out. The connection
  // belongs to GDK, so callers must not close it.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

struct Pointer {
  // These zeros are what x and y report when there is no display to ask.
  int x = 0, y = 0;
  unsigned mask = 0;
};

bool QueryPointer(Pointer* p) {
  Display* dpy = XDisplay();
  if (dpy == nullptr) return false;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  // Asking about the root window makes x and y screen coordinates, the same ones Warp uses.
  return XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &p->x, &p->y, &wx, &wy,
                       &p->mask) != 0;
}

// 0 left (also any other value), 1 right, 2 middle: the X button number.
unsigned XButton(int32_t button) { return button == 1 ? 3 : button == 2 ? 2 : 1; }

bool ToInt(const VARIANT& v, int32_t* out) {
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return false;
  *out = t.lVal;
  return true;
}

}  // namespace

class CMousePlugin final : public CBuiltinPlugin {
 public:
  CMousePlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

 protected:
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    switch (id) {
      case kIsBtnDown: {
        int32_t button = 0;
        // A missing argument or one of another type counts as 0, the left button; click refuses a
        // wrong type instead.
        if (args.count() >= 1 && args[0].vt == VT_I4) button = args[0].lVal;
        Pointer p;
        // Indexed by X button number, so entry 0 is only filler. Argument 1 (right) becomes X
        // button 3 and tests Button3Mask.
        const unsigned masks[] = {0, Button1Mask, Button2Mask, Button3Mask};
        const bool down = QueryPointer(&p) && (p.mask & masks[XButton(button)]) != 0;
        if (result) *result = MakeBoolVariant(down);
        return S_OK;
      }
      case kClick: {
        int32_t button = 0;
        if (args.count() >= 1) {
          if (args[0].vt != VT_I4) return E_INVALIDARG;
          button = args[0].lVal;
        }
        bool ok = true;
        if (args.count() == 3) {
          int32_t x = 0, y = 0;
          // Both coordinates are converted before the pointer moves, so a bad one leaves it in
          // place.
          if (!ToInt(args[1], &x) || !ToInt(args[2], &y)) return E_INVALIDARG;
          ok = Warp(x, y, true, true);  // the click lands where it was asked for
        } else if (args.count() != 0 && args.count() != 1) {
          return E_NOTIMPL;
        }
        ok = ok && Click(XButton(button));
        if (result) *result = MakeBoolVariant(ok);
        return S_OK;
      }
      case kX:
      case kY: {
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          Pointer p;
          QueryPointer(&p);
          *result = MakeI4Variant(id == kX ? p.x : p.y);
          return S_OK;
        }
        int32_t v = 0;
        if (args.count() != 1) return E_NOTIMPL;
        if (!ToInt(args[0], &v)) return E_INVALIDARG;
        // The 0 is a filler that Warp ignores, because its set flag is false.
        const bool ok = id == kX ? Warp(v, 0, true, false) : Warp(0, v, false, true);
        if (result) *result = MakeBoolVariant(ok);
        return S_OK;
      }
      case kLBtn:
      case kRBtn:
      case kMBtn:
        if (result == nullptr) return E_INVALIDARG;
        *result = MakeI4Variant(id == kLBtn ? 0 : id == kRBtn ? 1 : 2);
        return S_OK;
      default:
        return E_NOTIMPL;
    }
  }

 private:
  // Moves the pointer; a coordinate not given stays where it is.
  static bool Warp(int32_t x, int32_t y, bool set_x, bool set_y) {
    Display* dpy = XDisplay();
    Pointer p;
    if (dpy == nullptr || !QueryPointer(&p)) return false;
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, set_x ? x : p.x,
                 set_y ? y : p.y);
    // Waits until the server has handled the move, so that a click sent next happens at the new
    // position.
    XSync(dpy, False);
    return true;
  }

  static bool Click(unsigned button) {
    Display* dpy = XDisplay();
    int event = 0, error = 0, major = 0, minor = 0;
    if (dpy == nullptr || !XTestQueryExtension(dpy, &event, &error, &major, &minor)) return false;
    if (!XTestFakeButtonEvent(dpy, button, True, CurrentTime)) return false;
    // Without this flush the press could wait in the output buffer through the sleep and reach the
    // server together with the release.
    XFlush(dpy);
    // Holds the button for 50 ms; the calling thread is blocked meanwhile.
    usleep(50 * 1000);
    const bool ok = XTestFakeButtonEvent(dpy, button, False, CurrentTime) != 0;
    XFlush(dpy);
    return ok;
  }
};

HRESULT CreateMousePlugin(REFIID riid, void** object) {
  return CreateBuiltin<CMousePlugin>(riid, object);
}

}  // namespace sarvo::shell
