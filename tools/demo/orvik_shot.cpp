// orvik-shot: saves what an X screen shows as a PNG file. It reads the root
// window of $DISPLAY (or the display given) through XCB and writes it with
// Qt's image writer, so the demo can show, without a display of its own,
// how a picture builds up. Assumes a TrueColor screen of depth 24 or 32 with
// 32-bit pixels, as Xvfb and desktop X servers give. Not installed.
// Usage: orvik-shot FILE.png [DISPLAY]
#include <xcb/xcb.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};

struct XcbConnection {
    xcb_connection_t* connection;
    ~XcbConnection() { xcb_disconnect(connection); }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: orvik-shot FILE.png [DISPLAY]\n");
        return 2;
    }
    int screenNumber = 0;
    XcbConnection x{xcb_connect(argc == 3 ? argv[2] : nullptr, &screenNumber)};
    if (xcb_connection_has_error(x.connection)) {
        std::fprintf(stderr, "orvik-shot: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;
    std::unique_ptr<xcb_get_image_reply_t, XcbFree> image(xcb_get_image_reply(
        x.connection,
        xcb_get_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, ~0u),
        nullptr));
    int width = screen->width_in_pixels, height = screen->height_in_pixels;
    if (!image || (image->depth != 24 && image->depth != 32) ||
        xcb_get_image_data_length(image.get()) < width * height * 4) {
        std::fprintf(stderr, "orvik-shot: the screen is not a 24-bit TrueColor screen\n");
        return 1;
    }
    // Rows of 32-bit pixels 0x00RRGGBB, which is what QImage::Format_RGB32 holds.
    QImage shot(xcb_get_image_data(image.get()), width, height, width * 4, QImage::Format_RGB32);
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "orvik-shot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
