#include "QuorvelAddress.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kHrp[] = "quor";
constexpr int kPrefixLength = 5;   // the human-readable part and the separator "1"
constexpr int kChecksumLength = 6;
// An address made from a key: the prefix, a 20-byte digest in 32 data
// characters and the checksum. A checksummed text of another length (an empty
// data part, say) names no account.
constexpr int kAddressLength = kPrefixLength + 32 + kChecksumLength;
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymodStep(std::uint32_t chk, std::uint32_t value)
{
    static constexpr std::array<std::uint32_t, 5> kGenerators{0x3B6A57B2u, 0x26508E6Du, 0x1EA119FAu,
                                                              0x3D4233DDu, 0x2A1462B3u};
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1FFFFFFu) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1u)
            chk ^= kGenerators[std::size_t(i)];
    }
    return chk;
}

// The 5-bit value of a data character, -1 for any other character.
int charValue(QChar c)
{
    static const std::array<std::int8_t, 128> table = [] {
        std::array<std::int8_t, 128> values{};
        values.fill(-1);
        for (int i = 0; kCharset[i]; ++i)
            values[std::size_t(static_cast<unsigned char>(kCharset[i]))] = std::int8_t(i);
        return values;
    }();
    const char16_t code = c.unicode();
    return code < 128 ? table[code] : -1;
}

} // namespace

bool QuorvelAddress::isWellFormed(const QString& text)
{
    if (text.size() != kAddressLength || !text.startsWith(QLatin1String("quor1")))
        return false;

    std::uint32_t chk = 1;
    for (const char* c = kHrp; *c; ++c)
        chk = polymodStep(chk, std::uint32_t(static_cast<unsigned char>(*c)) >> 5);
    chk = polymodStep(chk, 0);
    for (const char* c = kHrp; *c; ++c)
        chk = polymodStep(chk, std::uint32_t(static_cast<unsigned char>(*c)) & 31u);
    for (qsizetype i = kPrefixLength; i < text.size(); ++i) {
        const int value = charValue(text.at(i));
        if (value < 0)
            return false;
        chk = polymodStep(chk, std::uint32_t(value));
    }
    return chk == 1;
}
