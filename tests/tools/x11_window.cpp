// Looks at a real window on an X display from outside, for the window tests and the start-up
// benchmark:
//   x11_window wait TITLE [SECONDS]   waits until a window of that title is shown and painted,
//                                     prints its id
//   x11_window shot ID FILE            writes the window's image as PNG
//   x11_window count ID X0 Y0 X1 Y1 RRGGBB TOLERANCE
//                                     prints how many pixels of the rectangle are near the colour
//   x11_window pixel ID X Y            prints the pixel as RRGGBB
//   x11_window close ID                asks the window to close, as a title bar's button does
// Qt first: Xlib defines macros (Status, None) that Qt headers use as names.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

Display* dpy = nullptr;

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::string title(Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(dpy, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

Window find(Window w, const std::string& want) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable && title(w) == want) return w;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(kids[i], want);
  if (kids) XFree(kids);
  return found;
}

QImage grab(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return {};
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return {};
  QImage out(a.width, a.height, QImage::Format_RGB32);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) out.setPixel(x, y, 0xff000000u | (XGetPixel(img, x, y) & 0xffffff));
  XDestroyImage(img);
  return out;
}

// Painted: the window shows more than one colour (before its first paint it is one flat fill).
bool painted(const QImage& img) {
  if (img.isNull()) return false;
  QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3)
      if (img.pixel(x, y) != first) return true;
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: x11_window wait TITLE [SECONDS] | shot ID FILE | count ID X0 Y0 X1 Y1 RRGGBB TOL | "
                       "pixel ID X Y | close ID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x11_window: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  std::string cmd = argv[1];
  if (cmd == "wait") {
    double seconds = argc > 3 ? std::atof(argv[3]) : 120;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Window w = find(DefaultRootWindow(dpy), argv[2]); w && painted(grab(w))) {
        std::printf("0x%lx\n", w);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "x11_window: no painted window \"%s\"\n", argv[2]);
    return 1;
  }
  Window w = std::strtoul(argv[2], nullptr, 0);
  if (cmd == "shot" && argc == 4) return grab(w).save(argv[3], "PNG") ? 0 : 1;
  if (cmd == "pixel" && argc == 5) {
    QImage img = grab(w);
    std::printf("%06x\n", img.pixel(std::atoi(argv[3]), std::atoi(argv[4])) & 0xffffff);
    return 0;
  }
  if (cmd == "count" && argc == 9) {
    QImage img = grab(w);
    int x0 = std::atoi(argv[3]), y0 = std::atoi(argv[4]), x1 = std::atoi(argv[5]), y1 = std::atoi(argv[6]);
    unsigned want = std::strtoul(argv[7], nullptr, 16);
    int tol = std::atoi(argv[8]), n = 0;
    for (int y = std::max(0, y0); y < std::min(y1, img.height()); ++y)
      for (int x = std::max(0, x0); x < std::min(x1, img.width()); ++x) {
        QRgb p = img.pixel(x, y);
        if (std::abs(qRed(p) - int(want >> 16 & 255)) <= tol && std::abs(qGreen(p) - int(want >> 8 & 255)) <= tol &&
            std::abs(qBlue(p) - int(want & 255)) <= tol)
          ++n;
      }
    std::printf("%d\n", n);
    return 0;
  }
  if (cmd == "close" && argc == 3) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
    return 0;
  }
  return usage();
}
