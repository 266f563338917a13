#pragma once

#include <QString>

// The local form check of a Quorvel account address: "quor1", then bech32
// data characters ending in a six-character bech32 checksum, lower case,
// 10 to 128 characters in all. It answers without the backend, which stays
// the authority: a text this refuses is never an address, a text it accepts
// is still put to the backend.
class QuorvelAddress
{
public:
    static bool isWellFormed(const QString& text);
};
