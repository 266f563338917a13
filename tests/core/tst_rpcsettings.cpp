#include "RpcSettings.h"
#include "TestEnv.h"

#include <QtTest>

class TestRpcSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void toUrl_data();
    void toUrl();
    void isDefault_data();
    void isDefault();
    void canonical();
};

void TestRpcSettings::toUrl_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("display");
    QTest::newRow("https default port") << "https" << "node.example" << 443 << "/rpc" << "" << ""
                                        << "https://node.example/rpc" << "https://node.example/rpc";
    QTest::newRow("HTTPS capitals") << "HTTPS" << "node.example" << 443 << "/rpc" << "" << ""
                                    << "https://node.example/rpc" << "https://node.example/rpc";
    QTest::newRow("http default port") << "http" << "node.example" << 80 << "/rpc" << "" << ""
                                       << "http://node.example/rpc" << "http://node.example/rpc";
    QTest::newRow("http on 443") << "http" << "node.example" << 443 << "/rpc" << "" << ""
                                 << "http://node.example:443/rpc" << "http://node.example:443/rpc";
    QTest::newRow("https on 80") << "https" << "node.example" << 80 << "/rpc" << "" << ""
                                 << "https://node.example:80/rpc" << "https://node.example:80/rpc";
    QTest::newRow("port 0") << "https" << "node.example" << 0 << "/rpc" << "" << ""
                            << "https://node.example/rpc" << "https://node.example/rpc";
    QTest::newRow("negative port") << "http" << "node.example" << -8 << "/rpc" << "" << ""
                                   << "http://node.example/rpc" << "http://node.example/rpc";
    QTest::newRow("relative path") << "https" << "node.example" << 8545 << "rpc" << "" << ""
                                   << "https://node.example:8545/rpc" << "https://node.example:8545/rpc";
    QTest::newRow("root path") << "https" << "node.example" << 443 << "/" << "" << ""
                               << "https://node.example" << "https://node.example";
    QTest::newRow("blank path") << "https" << "node.example" << 443 << "   " << "" << ""
                                << "https://node.example" << "https://node.example";
    QTest::newRow("path kept untrimmed") << "https" << "node.example" << 443 << "/a b " << "" << ""
                                         << "https://node.example/a b " << "https://node.example/a b ";
    QTest::newRow("user info") << "https" << "node.example" << 443 << "/rpc" << "al ice" << "p@ss"
                               << "https://al%20ice:p%40ss@node.example/rpc" << "https://al%20ice@node.example/rpc";
    QTest::newRow("password without user") << "https" << "node.example" << 443 << "/rpc" << "" << "secret"
                                           << "https://node.example/rpc" << "https://node.example/rpc";
}

void TestRpcSettings::toUrl()
{
    QFETCH(QString, scheme);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QFETCH(QString, display);
    const RpcEndpointSettings settings{scheme, host, port, path, username, password};
    const QUrl url = RpcSettings::toUrl(settings);
    QCOMPARE(url.toString(QUrl::FullyEncoded), QUrl(expected).toString(QUrl::FullyEncoded));
    QCOMPARE(url.userName(), username);
    QCOMPARE(url.password(), username.isEmpty() ? QString() : password);
    QCOMPARE(QUrl(RpcSettings::toDisplayUrl(settings)).toString(QUrl::FullyEncoded),
             QUrl(display).toString(QUrl::FullyEncoded));
}

void TestRpcSettings::isDefault_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("isDefault");
    QTest::newRow("unchanged") << "" << true;
    QTest::newRow("scheme in capitals") << "scheme" << false;
    QTest::newRow("host") << "host" << false;
    QTest::newRow("port") << "port" << false;
    QTest::newRow("path") << "path" << false;
    QTest::newRow("username") << "username" << false;
    QTest::newRow("password") << "password" << false;
}

void TestRpcSettings::isDefault()
{
    QFETCH(QString, field);
    QFETCH(bool, isDefault);
    RpcEndpointSettings s = RpcSettings::defaultSettings();
    if (field == "scheme") s.scheme = "HTTPS";
    if (field == "host") s.host = s.host.toUpper();
    if (field == "port") s.port = 8443;
    if (field == "path") s.path = "/RPC";
    if (field == "username") s.username = "u";
    if (field == "password") s.password = "p";
    QCOMPARE(RpcSettings::isDefault(s), isDefault);
}

void TestRpcSettings::canonical()
{
    const RpcEndpointSettings s = RpcSettings::defaultSettings();
    QCOMPARE(s.scheme, QStringLiteral("https"));
    QCOMPARE(s.port, 443);
    QCOMPARE(s.path, QStringLiteral("/rpc"));
    QVERIFY(!s.host.isEmpty());
    QCOMPARE(RpcSettings::canonicalRpcUrl(), QStringLiteral("https://%1/rpc").arg(s.host));
    const QUrl url(RpcSettings::canonicalRpcUrl());
    QCOMPARE(url.port(), -1);
    QVERIFY(url.userInfo().isEmpty());
    QCOMPARE(RpcSettings::canonicalNetwork(), QStringLiteral("mainnet"));
    QCOMPARE(RpcSettings::canonicalChainId(), 1);
    const RpcSettings settings;
    QVERIFY(RpcSettings::isDefault(settings.load()));
    QVERIFY(RpcSettings::isDefault(settings.defaults()));
}

QTEST_GUILESS_MAIN(TestRpcSettings)
#include "tst_rpcsettings.moc"
