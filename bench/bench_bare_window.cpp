// The yardstick of bench_startup: the least a Qt program with the wallet's kind of
// window does, a QMainWindow holding a QTabWidget of eight empty tabs, linking Qt
// Widgets alone. Prints when its first paint has ended and its memory after 2 s.
#include "FirstPaintReport.h"

#include <QApplication>
#include <QMainWindow>
#include <QTabWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvel Wallet"));
    window.setMinimumSize(960, 680);
    auto* tabs = new QTabWidget(&window);
    for (const char* title : {"Mining", "Accounts", "Address Book", "Send", "Receive", "History", "Contracts",
                              "Settings"})
        tabs->addTab(new QWidget(tabs), QString::fromLatin1(title));
    window.setCentralWidget(tabs);
    firstpaint::reportFirstPaint(&window, 2000);
    window.show();
    return QApplication::exec();
}
