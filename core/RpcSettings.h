#pragma once

#include <QString>
#include <QUrl>

// One JSON-RPC endpoint. A port of 0 or less means the URL carries none;
// the password is used only together with a user name.
struct RpcEndpointSettings
{
    QString scheme;
    QString host;
    int port = 0;
    QString path;
    QString username;
    QString password;
};

// The built-in hosted endpoint and the network the wallet expects it to serve.
// No endpoint is stored: every caller asks for canonicalRpcUrl().
class RpcSettings
{
public:
    RpcSettings() = default;

    static RpcEndpointSettings defaultSettings();
    RpcEndpointSettings defaults() const;
    RpcEndpointSettings load() const;
    static bool isDefault(const RpcEndpointSettings& settings);

    static QString canonicalNetwork();
    static int canonicalChainId();

    static QUrl toUrl(const RpcEndpointSettings& settings);
    static QString toDisplayUrl(const RpcEndpointSettings& settings);
    static QString canonicalRpcUrl();

    // Host name of the hosted endpoint.
    static QString defaultHost();
};
