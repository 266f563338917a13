#pragma once

#include <QString>

// The local form check of a Quorvel account address: "quor1", then the 32
// bech32 data characters of a key's digest and a six-character bech32
// checksum, lower case, 43 characters in all. It answers without the backend,
// which stays the authority: a text this refuses is never an address, a text
// it accepts is still put to the backend.
class QuorvelAddress
{
public:
    static bool isWellFormed(const QString& text);
};
