/*
 * Supplies the hosted endpoint from fixed constants and turns endpoint settings into URLs.
 * defaults() and load() both return defaultSettings(), and canonicalRpcUrl() passes the same
 * values through toUrl(), which toDisplayUrl() also uses before dropping the password. Nothing is
 * read from or written to storage here.
 */
#include "RpcSettings.h"

namespace {

const QString kDefaultScheme = QStringLiteral("https");
const QString kDefaultHost = QStringLiteral("rpc.quorvel.network");
constexpr int kDefaultPort = 443;
const QString kDefaultPath = QStringLiteral("/rpc");

} // namespace

QString RpcSettings::defaultHost()
{
    return kDefaultHost;
}

RpcEndpointSettings RpcSettings::defaultSettings()
{
    RpcEndpointSettings settings;
    settings.scheme = kDefaultScheme;
    settings.host = kDefaultHost;
    settings.port = kDefaultPort;
    settings.path = kDefaultPath;
    return settings;
}

RpcEndpointSettings RpcSettings::defaults() const
{
    return defaultSettings();
}

RpcEndpointSettings RpcSettings::load() const
{
    return defaultSettings();
}

// The match is exact and case-sensitive: a scheme of "HTTPS" or any user name already makes the
// endpoint non-default.
bool RpcSettings::isDefault(const RpcEndpointSettings& settings)
{
    return settings.scheme == kDefaultScheme && settings.host == kDefaultHost
        && settings.port == kDefaultPort && settings.path == kDefaultPath
        && settings.username.isEmpty() && settings.password.isEmpty();
}

QString RpcSettings::canonicalNetwork()
{
    return QStringLiteral("mainnet");
}

int RpcSettings::canonicalChainId()
{
    return 1;
}

QUrl RpcSettings::toUrl(const RpcEndpointSettings& settings)
{
    QUrl url;
    url.setScheme(settings.scheme);
    url.setHost(settings.host, QUrl::DecodedMode);

    if (settings.port > 0) {
        const bool httpsDefault = settings.scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && settings.port == 443;
        const bool httpDefault = settings.scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
            && settings.port == 80;
        // A scheme's own port is left out: https with 443 yields no port, while https with 8443
        // keeps it.
        if (!httpsDefault && !httpDefault)
            url.setPort(settings.port);
    }

    const QString& path = settings.path;
    // A blank path or a lone "/" leaves the URL without one. Otherwise a leading slash is ensured,
    // as a URL with a host needs it: "rpc" becomes "/rpc".
    if (!path.trimmed().isEmpty() && path != QLatin1String("/")) {
        if (path.startsWith(QLatin1Char('/')))
            url.setPath(path, QUrl::DecodedMode);
        else
            url.setPath(QLatin1Char('/') + path, QUrl::DecodedMode);
    }

    if (!settings.username.isEmpty()) {
        // DecodedMode takes the text literally, so a "%41" inside a password stays those three
        // characters and is not read as "A".
        url.setUserName(settings.username, QUrl::DecodedMode);
        url.setPassword(settings.password, QUrl::DecodedMode);
    }
    return url;
}

QString RpcSettings::toDisplayUrl(const RpcEndpointSettings& settings)
{
    return toUrl(settings).toString(QUrl::RemovePassword);
}

QString RpcSettings::canonicalRpcUrl()
{
    return toUrl(defaultSettings()).toString();
}
