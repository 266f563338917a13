// A second yardstick of bench_startup: the bare window with the Mining dashboard, the
// page the wallet opens on, in its first tab, and nothing else of the wallet (no store,
// no database, no node client). Its requests go to a closed loopback proxy. Prints when
// its first paint has ended and its memory after 2 s, as the bare window does.
#include "FirstPaintReport.h"
#include "MiningDashboardWidget.h"

#include <QApplication>
#include <QMainWindow>
#include <QNetworkProxy>
#include <QTabWidget>
#include <QVBoxLayout>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvel Wallet"));
    window.setMinimumSize(960, 680);
    auto* tabs = new QTabWidget(&window);
    for (const char* title : {"Mining", "Accounts", "Address Book", "Send", "Receive", "History", "Contracts",
                              "Settings"}) {
        auto* page = new QWidget(tabs);
        (new QVBoxLayout(page))->setContentsMargins(0, 0, 0, 0);
        tabs->addTab(page, QString::fromLatin1(title));
    }
    QWidget* first = tabs->widget(0);
    first->layout()->addWidget(new MiningDashboardWidget(nullptr, nullptr, first));
    window.setCentralWidget(tabs);
    firstpaint::reportFirstPaint(&window, 2000);
    window.show();
    return QApplication::exec();
}
