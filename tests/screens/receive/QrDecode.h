#pragma once

#include <QImage>
#include <QString>

// The text of the one QR code in `image`, read by Debian's zbarimg; empty when
// nothing decodes. `error` gets zbarimg's complaint.
QString decodeQr(const QImage& image, QString* error = nullptr);
