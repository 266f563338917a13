#pragma once

#include "AccountListSeen.h"

#include <QJsonDocument>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QFrame;
class QGridLayout;
class QLabel;
class QNetworkAccessManager;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QTimer;
class ParticleLogoWidget;
class QuorvelRpcClient;
class WalletEngine;

// The "Mining" tab: pool statistics, the wallet's balance, the miner and the
// VYX training stack, all on a dark scrollable page.
class MiningDashboardWidget : public QWidget
{
    Q_OBJECT
public:
    struct Stat
    {
        QFrame* card = nullptr;
        QLabel* value = nullptr;
        double shown = 0;
        double target = 0;
        bool hasValue = false;
        std::function<QString(double)> format;
        // The wallet's balance is shown from its base units once the card has landed.
        bool hasUnits = false;
        quint64 units = 0;
    };

    enum TrainState { Checking = 0, NotInstalled = 1, Installing = 2, Ready = 3, Training = 4 };

    // Where the pool is; production uses the built-in pool.
    struct PoolConfig
    {
        QString baseUrl;
        int timeoutMs = 15000;
    };

    MiningDashboardWidget(WalletEngine* engine, QuorvelRpcClient* rpc, QWidget* parent = nullptr);
    // Tests only: a pool stand-in on loopback, a shorter time-out.
    MiningDashboardWidget(WalletEngine* engine, QuorvelRpcClient* rpc, QWidget* parent, const PoolConfig& pool);
    ~MiningDashboardWidget() override;

    // Tests only: dashboards built afterwards by the first constructor use this
    // pool (tests of the whole window point it at loopback).
    static void setPoolForTests(const PoolConfig& pool);

    // Tests only: links go here instead of the desktop's browser.
    void setUrlOpener(std::function<void(const QUrl&)> opener);

public slots:
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    friend class TestMiningDashboard;

    void setupUi();
    QWidget* buildHeader(QWidget* parent);
    QWidget* buildBody(QWidget* parent);
    void buildMiningRow(QLayout* body);
    void buildTrainCard(QLayout* body);
    void buildLinkRow(QLayout* body);
    int addStat(QGridLayout* grid, int row, int col, const QString& title, const QString& accent,
                std::function<QString(double)> format);
    void setStat(int index, double value);
    void clearStat(int index);
    void tickAnimations();
    void setPoolOnline(bool online);
    void appendLog(const QString& text);
    void openLink(const QString& url);

    // Pool statistics.
    void requestJson(const QString& url, std::function<void(const QJsonDocument&, bool)> callback);
    void pollStats();
    void applyMiningStatus(const QJsonDocument& reply);
    void applyMiners(const QJsonDocument& reply);
    void applyVyxStats(const QJsonDocument& reply);
    QString miningAddress() const;
    // The reward address line, from the engine's accounts as they are now.
    void updateRewardAddress();
    void pollBalance();

    // Miner and training processes.
    QProcess* newChild(QProcess*& slot, bool mergeOutput);
    void logErrors(QProcess* process, QProcess** slot, const QString& text, std::function<void()> notStarted);
    void onStartStopClicked();
    void startMiner(const QString& program);
    void setTrainState(TrainState state);
    void detectTrainingReady();
    void onEnableTrainingClicked();
    void onStartTrainingClicked();
    void requestTrainingPool();
    void startTraining(const QString& program, const QString& address);
    void stopProcess(QProcess* process);
    void setMiningShown(bool mining);

    WalletEngine* engine = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    QNetworkAccessManager* manager = nullptr;
    ParticleLogoWidget* logo = nullptr;
    QLabel* poolPill = nullptr;
    QLabel* addressLabel = nullptr;
    QPushButton* mineButton = nullptr;
    QLabel* miningStatusLabel = nullptr;
    QPlainTextEdit* logView = nullptr;
    QList<Stat> stats;
    int balanceStat = -1;
    int myHashrateStat = -1;
    int poolHashrateStat = -1;
    int blocksStat = -1;
    int sharesStat = -1;
    int minersStat = -1;
    int paidOutStat = -1;
    int vyxContributorsStat = -1;
    int vyxRunsStat = -1;
    int vyxJobsStat = -1;
    QTimer* pollTimer = nullptr;
    QTimer* easeTimer = nullptr;
    QProcess* miner = nullptr;
    TrainState trainState = Checking;
    QLabel* trainStatusLabel = nullptr;
    QPushButton* enableTrainingButton = nullptr;
    QPushButton* startTrainingButton = nullptr;
    QProcess* pip = nullptr;
    QProcess* train = nullptr;
    QProcess* probe = nullptr;
    QString poolId;

    PoolConfig pool;
    QString poolHost;
    // Requests of the current poll still out; the next poll waits for them.
    int pollRepliesOut = 0;
    bool poolListPending = false;
    std::function<void(const QUrl&)> urlOpener;
};
