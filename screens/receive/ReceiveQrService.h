#pragma once

#include <QImage>
#include <QMetaType>
#include <QProcessEnvironment>
#include <QString>

// One receive request as the screen hands it to the pool task.
struct ReceiveQrRequest
{
    QString address;
    QString amount;   // QVL as typed; empty means no amount
    QString memo;
    int pixelSize = 0;
};

struct ReceiveQrResult
{
    enum Status { Ready = 0, MissingAddress = 1, InvalidAmount = 2, RendererUnavailable = 3, DependencyMissing = 4,
                  Failed = 5, InvalidMemo = 6 };

    Status status = Failed;
    QString payload;   // the payment URI, empty when refused before it was built
    QString summary;   // short text for the QR area
    QString details;   // longer text for the status line
    QImage image;      // null unless Ready
};

Q_DECLARE_METATYPE(ReceiveQrResult)

// Builds the payment URI of a receive request and has it drawn as a QR code by
// a Python child ("-m quorvel.wallet_qr", one JSON object each way). No state:
// any number of requests may run at once on one object, on any thread.
class ReceiveQrService
{
public:
    // How long a renderer child may take; the defaults are what the wallet uses.
    struct Limits
    {
        int startMs = 5000;
        int finishMs = 15000;
        int killWaitMs = 1000;
    };

    ReceiveQrService() = default;
    virtual ~ReceiveQrService();

    virtual ReceiveQrResult generate(const ReceiveQrRequest& request) const;
    virtual QString resolvePythonInterpreter() const;
    virtual QProcessEnvironment baseEnvironment() const;

    ReceiveQrResult runPythonRenderer(const QString& interpreter, const QString& payload, int pixelSize) const;
    ReceiveQrResult runPythonRenderer(const QString& interpreter, const QString& payload, int pixelSize,
                                      const Limits& limits) const;

    static ReceiveQrResult makeFailure(ReceiveQrResult::Status status, const QString& summary,
                                       const QString& details, const QString& payload);
    // "quorvel:<address>[?amount=..][&memo=..]"; empty when the address is blank.
    static QString buildPayload(const ReceiveQrRequest& request);
    // False for a memo a payer's URL reader would not give back exactly: lone
    // surrogates and Unicode noncharacters come back as U+FFFD. Control
    // characters are percent-encoded and read back as they are.
    static bool memoReadsBack(const QString& memo);
    // Shortest form of a decimal QVL amount ("007.500" -> "7.5"); empty for no amount.
    static QString normalizeAmount(const QString& amount, bool* ok);
    // Writes through a save file; refuses the live store and its backups.
    static bool savePng(const QImage& image, const QString& path, QString* error,
                        const QString& liveStorePath = QString());
};
