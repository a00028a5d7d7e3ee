// orvik-shot: saves what an X screen shows as a PNG file. It reads the root
// window of $DISPLAY (or the display given) through XCB and writes it with
// Qt's image writer, so the demo can show, without a display of its own,
// how a picture builds up. Assumes a TrueColor screen of depth 24 or 32 with
// 32-bit pixels, as Xvfb and desktop X servers give. It also prints the
// titles of the shown top-level windows, one a line, since a bare X server
// draws no title bars. Not installed.
// Usage: orvik-shot FILE.png [DISPLAY]
#include <xcb/xcb.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};

struct XcbConnection {
    xcb_connection_t* connection;
    ~XcbConnection() { xcb_disconnect(connection); }
};

using Reply = std::unique_ptr<void, XcbFree>;

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    Reply atom(xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr));
    return atom ? static_cast<xcb_intern_atom_reply_t*>(atom.get())->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The window's title: _NET_WM_NAME, else WM_NAME; empty when it has none.
std::string WindowTitle(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t netName, xcb_atom_t utf8)
{
    const std::pair<xcb_atom_t, xcb_atom_t> names[] = {{netName, utf8}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}};
    for (auto [property, type] : names) {
        Reply reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr));
        auto* value = static_cast<xcb_get_property_reply_t*>(reply.get());
        if (value != nullptr && xcb_get_property_value_length(value) > 0)
            return std::string(static_cast<const char*>(xcb_get_property_value(value)),
                               static_cast<std::size_t>(xcb_get_property_value_length(value)));
    }
    return "";
}

void PrintShownTitles(xcb_connection_t* connection, xcb_window_t root)
{
    xcb_atom_t netName = Atom(connection, "_NET_WM_NAME");
    xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
    Reply tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return;
    auto* reply = static_cast<xcb_query_tree_reply_t*>(tree.get());
    xcb_window_t* children = xcb_query_tree_children(reply);
    for (int i = 0; i < xcb_query_tree_children_length(reply); ++i) {
        Reply attributes(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr));
        auto* shown = static_cast<xcb_get_window_attributes_reply_t*>(attributes.get());
        if (shown == nullptr || shown->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        std::string title = WindowTitle(connection, children[i], netName, utf8);
        if (!title.empty())
            std::printf("%s\n", title.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        (void)std::fprintf(stderr, "usage: orvik-shot FILE.png [DISPLAY]\n");
        return 2;
    }
    int screenNumber = 0;
    XcbConnection x{xcb_connect(argc == 3 ? argv[2] : nullptr, &screenNumber)};
    if (xcb_connection_has_error(x.connection)) {
        (void)std::fprintf(stderr, "orvik-shot: cannot open the display\n");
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
        (void)std::fprintf(stderr, "orvik-shot: the screen is not a 24-bit TrueColor screen\n");
        return 1;
    }
    // Rows of 32-bit pixels 0x00RRGGBB, which is what QImage::Format_RGB32 holds.
    QImage shot(xcb_get_image_data(image.get()), width, height, static_cast<qsizetype>(width) * 4,
                QImage::Format_RGB32);
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        (void)std::fprintf(stderr, "orvik-shot: cannot write %s\n", argv[1]);
        return 1;
    }
    PrintShownTitles(x.connection, screen->root);
    return 0;
}
