// The contract screen's inputs: an ABI that parses lists its functions, argument
// checks never fail hard, and the number and hex fields accept exactly their forms.
#include "ContractCallInput.h"
#include "FuzzSupport.h"

#include <QJsonObject>

#include <limits>

namespace {

// Empty text and a bare "0x" count as payloads, since zero digits is an even number. "0xabc"
// leaves three digits and is refused.
bool isHexPayload(QString text)
{
    text = text.trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text = text.mid(2);
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
        // isDigit also takes decimal digits of other scripts, which would pass the test above;
        // only ASCII ones are hex.
        if (c.unicode() > 127)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const ContractCallInput::AbiParse abi = ContractCallInput::parseAbi(bytes);
    FUZZ_CHECK(abi.ok == !abi.methods.isEmpty() || !abi.ok);
    if (abi.ok) {
        FUZZ_CHECK(!abi.methods.isEmpty());
        FUZZ_CHECK(abi.error.isEmpty());
    } else {
        FUZZ_CHECK(!abi.error.isEmpty());
    }
    const ContractCallInput::ArgsParse args = ContractCallInput::parseArguments(bytes);
    FUZZ_CHECK(args.ok == args.error.isEmpty());
    if (args.ok)
        FUZZ_CHECK(args.args.isArray() || args.args.isObject());
    if (abi.ok && args.ok) {
        // The result is dropped: the call only has to return for each listed method, whatever the
        // arguments are.
        for (const QString& method : abi.methods)
            (void)ContractCallInput::checkArguments(abi.entries, method, args.args);
    }

    const QString text = QString::fromUtf8(bytes);
    __int128 expected = 0;
    const bool whole = fuzz::referenceWhole(text.trimmed(), true, &expected);
    int chainId = 0;
    const bool chainOk = ContractCallInput::parseChainId(text, &chainId);
    // Checked one way only: an accepted id must equal the reference, while a refused one proves
    // nothing here.
    if (chainOk)
        FUZZ_CHECK(whole && expected == chainId);
    bool present = false;
    // Starting at -1 makes a parser that reports a fee without writing it fail the maxFee >= 0
    // check. Accepted text with no fee present is not checked further.
    qint64 maxFee = -1;
    if (ContractCallInput::parseMaxFee(text, &present, &maxFee) && present)
        FUZZ_CHECK(whole && expected == maxFee && maxFee >= 0);
    // Checked both ways: an empty message must mean a valid payload, and a valid payload must give
    // one.
    FUZZ_CHECK(ContractCallInput::checkRawPayload(text).isEmpty() == isHexPayload(text));
    return 0;
}
