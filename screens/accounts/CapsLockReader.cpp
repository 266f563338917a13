/*
 * Answers whether Caps Lock is on by asking the X server when built with xcb, and with Unknown
 * otherwise. platformReader picks the reader at compile time, and the X11 one still checks at run
 * time that an X11 connection exists.
 */
#include "CapsLockReader.h"

#ifdef QUORVEL_HAVE_XCB
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace {

#ifdef QUORVEL_HAVE_XCB
// The lock modifier of the core pointer state is set while Caps Lock is on.
class X11CapsLockReader : public CapsLockReader
{
public:
    State capsLockState() const override
    {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection || xcb_connection_has_error(connection))
            return State::Unknown;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        if (screens.rem <= 0)
            return State::Unknown;
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screens.data->root), nullptr);
        if (!reply)
            return State::Unknown;
        // The reply's mask holds modifiers and mouse buttons together, so the lock bit is singled
        // out.
        const bool on = (reply->mask & XCB_MOD_MASK_LOCK) != 0;
        // xcb allocates the reply with malloc and leaves it to the caller to free.
        std::free(reply);
        return on ? State::On : State::Off;
    }
};
#endif

} // namespace

CapsLockReader::~CapsLockReader() = default;

CapsLockReader::State CapsLockReader::capsLockState() const
{
    return State::Unknown;
}

const CapsLockReader* CapsLockReader::platformReader()
{
#ifdef QUORVEL_HAVE_XCB
    // One shared object that lives until the program ends; callers must not delete it.
    static const X11CapsLockReader reader;
#else
    static const CapsLockReader reader;
#endif
    return &reader;
}
