#pragma once

// Reads whether Caps Lock is on. The toolkit has no portable way to ask, so
// the platform's own reader sits behind this small interface, and tests
// inject one of their own.
class CapsLockReader
{
public:
    enum class State { Unknown, Off, On };

    virtual ~CapsLockReader();
    virtual State capsLockState() const;

    // The reader for the running platform: X11 through the toolkit's native
    // interface when the application runs on xcb; elsewhere always Unknown.
    static const CapsLockReader* platformReader();
};
