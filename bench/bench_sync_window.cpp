// bench_sync_window: the real root window through real sync runs against the program
// thalassix-service, offscreen, with a logbook of 1,000 and of 10,000 dives (bench_logbook.h's
// dives). A first window registers an account; its logbook is then filled and a second window
// opens it from the kept session, shows the logbook section and drains the outbox (the initial
// drain, until the status shows nothing pending). Then, each three times, what the periodic timer
// starts: a run that brings nothing, and a run that brings one dive changed by a second device
// (one changed record pushed straight to the service under the same account).
//
// Each run is timed from the periodic timer's call to the window having taken the run in (the
// one-dive run: to the end of the first paint of the list that shows the change); beside it the
// longest stall of the event loop meanwhile (a 1 ms timer's lateness), the run itself (the sync
// session's run: push and pull), and the run's steps: each sync operation in its worker and each
// request to the service, summed. The list's current dive, focus and scroll position are compared
// before and after every run, and its model resets are counted.
//
// Figures (counters): open_ms (the second window's creation until it shows the dives), drain_ms
// (from its creation to nothing pending), drain_stall_ms, drain_window_cpu_ms and drain_window_cpu_pct
// (the window thread's CPU time from the first paint of the section to nothing pending, and its
// share of that time), idle_window_cpu_pct (that share over two idle seconds after the drain: the
// meter's own 1 ms timer and the loop that waits for the drain); then per kind ("nothing", "one_dive"):
// <kind>_ms (median), <kind>_stall_ms (worst) with <kind>_stall_cpu_ms (the window thread's CPU
// time in that stall: far below the stall, the thread was waiting or put aside, not working),
// <kind>_run_ms (median), <kind>_window_ms (median: from the end of the run's last status read to
// the window having taken it in), and the worst sums of the steps as <kind>_step_<name>_ms;
// kept_current, kept_focus, kept_scroll (1 when every run kept them; list_focused and list_scroll
// are the list's focus and scroll position before the first run) and model_resets.
//
//   bench_sync_window [--service=<path of thalassix-service>] [benchmark flags]
//   THX_SYNC_REPEAT=<n> runs each kind n times (for a profiler; 3 by default).
//   THX_SYNC_DRAIN_SECTION=overview|settings drains under that section instead of the logbook.

#include "bench_logbook.h"
#include "fresh_process.h"
#include "service_program.h"
#include "window_child.h"

#include "account/account_gateway.h"
#include "core/util.h"
#include "operations/sync_coordinator.h"
#include "operations/sync_run.h"
#include "secure_store/session_vault.h"
#include "ui/shell/app.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using thalassix::Json;

std::string servicePath = THX_SERVICE_PROGRAM;
const QString kEmail = QStringLiteral("diver@example.org");
const QString kPassword = QStringLiteral("correct horse battery");

QElapsedTimer& clock() {
    static QElapsedTimer c;
    if (!c.isValid()) c.start();
    return c;
}
double now() { return clock().nsecsElapsed() / 1e6; }

// ---- the service program and raw requests to it (the second device) ----

struct Answer {
    int status = 0;
    std::string body;
};

// One request on its own connection to 127.0.0.1, read until the service closes it.
Answer request(int port, const std::string& method, const std::string& path, const std::string& body = {},
               const std::string& token = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, std::size_t(n));
    }
    ::close(fd);
    Answer answer;
    const std::size_t end = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        answer.status = std::stoi(received.substr(9, 3));
        answer.body = received.substr(end + 4);
    }
    return answer;
}

// The program on a fresh data folder, killed at the end.
class Service {
public:
    Service() { program_.start(servicePath, folder_.path()); }
    int port() const { return program_.port(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(program_.port()); }

private:
    QTemporaryDir folder_;
    thxbench::Program program_;
};

// A second device of the same account: it signs in and pushes changed dive records.
class SecondDevice {
public:
    explicit SecondDevice(const Service& service) : port_(service.port()) {
        const Answer answer =
            request(port_, "POST", "/api/v1/auth/login",
                    thalassix::writeJson(Json{{"email", kEmail.toStdString()}, {"password", kPassword.toStdString()}}));
        if (answer.status != 200) throw std::runtime_error("second device: sign-in failed");
        token_ = thalassix::parseJson(answer.body)["access_token"].get<std::string>();
    }

    // The first dive record the service holds.
    Json firstDive() {
        std::string cursor;
        for (int page = 0; page < 500; ++page) {
            std::string path = "/api/v1/sync/pull?protocol_version=3&limit=100";
            if (!cursor.empty()) path += "&cursor=" + cursor;
            const Answer answer = request(port_, "GET", path, {}, token_);
            if (answer.status != 200) throw std::runtime_error("second device: pull failed");
            const Json body = thalassix::parseJson(answer.body);
            for (const Json& change : body["changes"])
                if (change["entity_type"] == "dive" && change["deleted"] == false) return change;
            if (body["has_more"] != true) break;
            cursor =
                QUrl::toPercentEncoding(QString::fromStdString(body["next_cursor"].get<std::string>())).toStdString();
        }
        throw std::runtime_error("second device: no dive");
    }

    // Pushes `record` with its payload changed; answers the record as the service now holds it.
    Json pushChanged(Json record) {
        const Json operation{{"operation_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                             {"entity_type", record["entity_type"]},
                             {"object_id", record["object_id"]},
                             {"base_revision", record["revision"]},
                             {"deleted", false},
                             {"payload", record["payload"]}};
        const Answer answer = request(port_, "POST", "/api/v1/sync/push",
                                      thalassix::writeJson(Json{{"protocol_version", 3},
                                                                {"device_id", "bench-second-device"},
                                                                {"operations", Json::array({operation})}}),
                                      token_);
        if (answer.status != 200) throw std::runtime_error("second device: push failed");
        const Json result = thalassix::parseJson(answer.body)["results"][0];
        if (result["status"] != "accepted") throw std::runtime_error("second device: push not accepted");
        record["revision"] = result["revision"];
        return record;
    }

private:
    int port_;
    std::string token_;
};

// ---- the window's sync session, with its steps timed ----

struct Steps {
    std::map<std::string, double> ms;  // summed time of each step
    double runBegan = -1;
    double runEnded = -1;
    double lastStatusEnded = -1;  // the end of the last "status" operation
    void clear() { *this = Steps(); }
};

class TimedSync final : public thalassix::CoreSync {
public:
    TimedSync(QString dbPath, std::string ownerId, std::shared_ptr<thalassix::NativeAccountGateway> gateway,
              std::function<bool()> isCurrent, std::shared_ptr<Steps> steps)
        : CoreSync(std::move(dbPath), std::move(ownerId), std::move(gateway), std::move(isCurrent)),
          steps_(std::move(steps)) {}

    QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body) override {
        const std::string name = (method + QLatin1Char(' ') + path.section(QLatin1Char('?'), 0, 0)).toStdString();
        const std::shared_ptr<Steps> steps = steps_;
        const double began = now();
        auto running = CoreSync::request(std::move(method), std::move(path), std::move(body));
        try {
            Json answer = co_await running;
            steps->ms[name] += now() - began;
            co_return answer;
        } catch (...) {
            steps->ms[name] += now() - began;
            throw;
        }
    }

    QCoro::Task<Json> local(std::string op, Json args) override {
        const std::string name = "local " + op;
        const std::shared_ptr<Steps> steps = steps_;
        const double began = now();
        auto running = CoreSync::local(op, std::move(args));
        try {
            Json answer = co_await running;
            steps->ms[name] += now() - began;
            if (op == "status") steps->lastStatusEnded = now();
            co_return answer;
        } catch (...) {
            steps->ms[name] += now() - began;
            throw;
        }
    }

    QCoro::Task<void> run(bool manual) override {
        const std::shared_ptr<Steps> steps = steps_;
        steps->runBegan = now();
        auto running = CoreSync::run(manual);
        try {
            co_await running;
        } catch (...) {
            steps->runEnded = now();
            throw;
        }
        steps->runEnded = now();
    }

private:
    std::shared_ptr<Steps> steps_;
};

// ---- meters ----

// The longest time the event loop did not come round, from a 1 ms timer's lateness, and what the
// window's thread did meanwhile: its CPU time, and how often it waited (voluntary switches: a lock,
// a read) or was put aside for another thread (involuntary ones: a machine with more work than cores).
class StallMeter : public QObject {
public:
    struct Stall {
        double ms = 0;
        double cpuMs = 0;
        long waits = 0;
        long preempted = 0;
    };

    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const Tick tick = Tick::now();
            const double gap = tick.at - last_.at - 1.0;
            if (gap > longest_.ms) longest_ = between(last_, tick);
            last_ = tick;
        });
        timer_.start();
    }
    void reset() {
        last_ = Tick::now();
        longest_ = Stall();
    }
    // Also counts the time since the last tick, in case the measured span ends inside a stall.
    Stall longest() const {
        const Stall open = between(last_, Tick::now());
        return open.ms > longest_.ms ? open : longest_;
    }

private:
    struct Tick {
        double at = 0;
        double cpu = 0;
        long waits = 0;
        long preempted = 0;
        static Tick now() {
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            return Tick{::now(), thxbench::threadCpuMilliseconds(), usage.ru_nvcsw, usage.ru_nivcsw};
        }
    };
    static Stall between(const Tick& from, const Tick& to) {
        return Stall{to.at - from.at - 1.0, to.cpu - from.cpu, to.waits - from.waits, to.preempted - from.preempted};
    }

    QTimer timer_;
    Tick last_;
    Stall longest_;
};

// Notes the end of the first paint of a widget during which `showing` held.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    void expect(std::function<bool()> showing) {
        showing_ = std::move(showing);
        paintedAt_ = -1;
    }
    double paintedAt() const { return paintedAt_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && showing_ && paintedAt_ < 0 && showing_()) {
            // Noted once the paint has run: the filter posts to itself behind it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (paintedAt_ < 0) paintedAt_ = now();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<bool()> showing_;
    double paintedAt_ = -1;
};

// Runs the event loop for up to 5 ms, the thread asleep while no event comes: processEvents with a
// time bound returns at once when nothing is pending, so a loop of it would keep a core busy and
// the window thread's CPU time would be this loop's.
void waitForEvents() {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds, at most `timeoutMs`; whether it held.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        waitForEvents();
    }
    return true;
}

void spinFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) waitForEvents();
}

std::string stateOf(const Json& status) {
    const auto it = status.find("state");
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t pendingOf(const Json& status) {
    const auto it = status.find("pending");
    return it != status.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Fills the logbook at `path` with `dives` of the benchmarks' dives, in one transaction.
void fillLogbook(const QString& path, int dives) {
    thalassix::bench::Logbook lb;
    thalassix::DiveStore store = thalassix::DiveStore::open(path);
    lb.fields = {store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}}),
                 store.saveField(Json{{"name", "Number"}, {"kind", "integer"}}),
                 store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}}),
                 store.saveField(Json{{"name", "Night"}, {"kind", "boolean"}}),
                 store.saveField(Json{{"name", "Checked"}, {"kind", "date"}})};
    using thalassix::bench::cylinder;
    store.transaction([&] {
        for (int i = 0; i < dives; ++i)
            store.saveDive(thalassix::bench::diveRecord(i),
                           Json::array({cylinder("Back gas", 32.0), cylinder("Stage", 50.0)}),
                           thalassix::bench::valuesFor(lb, i), Json::array(), thalassix::bench::contextRecord(i));
    });
    store.close();
}

thxbench::Figures windowWork(const std::vector<std::string>& arguments) {
    const int dives = std::stoi(arguments.at(0));
    const int repeat =
        qEnvironmentVariableIsSet("THX_SYNC_REPEAT") ? qEnvironmentVariableIntValue("THX_SYNC_REPEAT") : 3;
    const thxbench::WindowChild app("bench_sync_window");
    thxbench::Figures figures;
    auto fail = [&figures](const char* what) { return thxbench::failed(figures, what); };

    Service service;
    QTemporaryDir folder;
    const QString root = folder.filePath(QStringLiteral("data/thalassix.sqlite"));
    auto vault = std::make_shared<platform::MemoryVault>();
    auto marker = std::make_shared<thalassix::FileLogoutMarker>(
        QStringLiteral("windows"), [&folder] { return folder.filePath(QStringLiteral("support")); });
    auto gateway = [&] {
        return std::make_shared<thalassix::NativeAccountGateway>(
            thalassix::NativeAccountGateway::Parts{vault, marker, thalassix::ServiceEndpoint{service.baseUrl()}, {}});
    };
    // The coordinator's own one-shot timers (debounce, follow-up, backoff); the periodic one is
    // called by the bench.
    auto periodic = std::make_shared<std::function<void()>>();
    auto steps = std::make_shared<Steps>();
    thalassix::ThalassixApp::Parts parts;
    parts.sync.timers = [periodic](std::chrono::milliseconds delay, bool repeating,
                                   std::function<void()> fire) -> std::unique_ptr<thalassix::SyncTimer> {
        if (!repeating) return thalassix::startQtSyncTimer(delay, false, std::move(fire));
        *periodic = std::move(fire);
        return std::make_unique<thalassix::SyncTimer>();
    };
    parts.sync.sessions = [steps](QString dbPath, std::string ownerId,
                                  std::shared_ptr<thalassix::NativeAccountGateway> native,
                                  std::function<bool()> isCurrent) -> std::shared_ptr<thalassix::CoreSync> {
        return std::make_shared<TimedSync>(std::move(dbPath), std::move(ownerId), std::move(native),
                                           std::move(isCurrent), steps);
    };
    const thalassix::PlatformPreferences english{"en", false};

    // The first window registers the account; its empty logbook syncs its seeds.
    QString path;
    {
        thalassix::ThalassixApp first(root, gateway(), english, parts);
        if (!spinUntil([&] { return !first.loading(); }, 30000)) return fail("first window");
        std::optional<bool> registered;
        auto registering = [](thalassix::ThalassixApp* window, std::optional<bool>* done) -> QCoro::Task<void> {
            try {
                auto signingIn = window->signIn(kEmail, kPassword, std::nullopt, true);
                co_await signingIn;
                *done = true;
            } catch (...) {
                *done = false;
            }
        };
        auto running = registering(&first, &registered);
        if (!spinUntil([&] { return registered.has_value(); }, 60000) || !*registered || !first.boundAccount())
            return fail("registration");
        if (!spinUntil([&] { return stateOf(first.syncStatus()) == "current"; }, 60000)) return fail("first sync");
        path = *first.path();
    }
    spinFor(200);
    fillLogbook(path, dives);
    std::fprintf(stderr, "%d dives filled in, opening the second window\n", dives);

    // The second window opens the filled logbook from the kept session and drains its outbox.
    const double opening = now();
    thalassix::ThalassixApp window(root, gateway(), english, parts);
    window.resize(1200, 820);
    window.show();
    // The home screen is built once for the logbook: one that is gone was rebuilt, which loses the list's place.
    QPointer<thalassix::HomeScreen> home;
    if (!spinUntil(
            [&] {
                home = window.findChild<thalassix::HomeScreen*>();
                return home && home->diveList()->diveCount() == dives;
            },
            120000))
        return fail("second window");
    figures["open_ms"] = now() - opening;
    // The section the drain runs under: the logbook, or the overview or the settings, where the sync
    // cards stand (THX_SYNC_DRAIN_SECTION); the runs after it show the logbook.
    const QByteArray drainSection = qgetenv("THX_SYNC_DRAIN_SECTION");
    home->setSection(drainSection == "overview"   ? thalassix::Section::Overview
                     : drainSection == "settings" ? thalassix::Section::Settings
                                                  : thalassix::Section::Logbook);
    // The drain's stalls from the first paint of the section on.
    spinFor(300);
    StallMeter meter;
    meter.reset();
    const double drainBegan = now();
    const double drainCpuBegan = thxbench::threadCpuMilliseconds();
    if (!spinUntil(
            [&] {
                const Json& status = window.syncStatus();
                return stateOf(status) == "current" && pendingOf(status) == 0 && window.syncsTakenIn() > 0;
            },
            1800000))
        return fail("drain");
    figures["drain_ms"] = now() - opening;
    const StallMeter::Stall drainStall = meter.longest();
    figures["drain_stall_ms"] = drainStall.ms;
    figures["drain_stall_cpu_ms"] = drainStall.cpuMs;
    // The window thread's CPU time through the drain, and its share of the drain's time.
    figures["drain_window_cpu_ms"] = thxbench::threadCpuMilliseconds() - drainCpuBegan;
    figures["drain_window_cpu_pct"] = 100.0 * figures["drain_window_cpu_ms"] / (now() - drainBegan);
    std::fprintf(stderr,
                 "%d dives: opened in %.0f ms, drained in %.0f ms (longest stall %.1f ms: %.1f ms on the CPU, "
                 "%ld waits, %ld times preempted); the window's thread used %.0f ms of CPU, %.1f %% of the drain\n",
                 dives, figures["open_ms"], figures["drain_ms"], drainStall.ms, drainStall.cpuMs, drainStall.waits,
                 drainStall.preempted, figures["drain_window_cpu_ms"], figures["drain_window_cpu_pct"]);
    spinFor(1000);
    // The same share with nothing to do: what the meter's own 1 ms timer and the waiting loop cost.
    const double idleBegan = now();
    const double idleCpuBegan = thxbench::threadCpuMilliseconds();
    spinFor(2000);
    figures["idle_window_cpu_pct"] = 100.0 * (thxbench::threadCpuMilliseconds() - idleCpuBegan) / (now() - idleBegan);
    std::fprintf(stderr, "idle, the window's thread uses %.1f %% of a core\n", figures["idle_window_cpu_pct"]);
    if (home->section() != thalassix::Section::Logbook) {
        home->setSection(thalassix::Section::Logbook);
        spinFor(300);
    }

    // The list's place: the changed dive's row, with the current dive two rows above it, in the middle.
    SecondDevice second(service);
    Json record = second.firstDive();
    const QString changedId = QString::fromStdString(record["object_id"].get<std::string>());
    auto* view = home->findChild<thalassix::DiveListView*>(QStringLiteral("dive_list"));
    thalassix::DiveListModel* model = home->diveList();
    if (!home || !view || !model) return fail("list");
    auto rowOf = [&](const QString& id) {
        for (int r = 0; r < model->rowCount(); ++r)
            if (thalassix::textMember(model->dive(r), "id") == id) return r;
        return -1;
    };
    const int changedRow = rowOf(changedId);
    if (changedRow < 0) return fail("changed dive not listed");
    const int currentRow = changedRow >= 2 ? changedRow - 2 : changedRow + 2;
    window.activateWindow();
    view->setFocus();
    view->setCurrentIndex(model->index(currentRow));
    view->scrollTo(model->index(currentRow), QAbstractItemView::PositionAtCenter);
    spinFor(300);
    const QString currentId = thalassix::textMember(model->dive(currentRow), "id");
    figures["list_focused"] = view->hasFocus();
    figures["list_scroll"] = view->verticalScrollBar()->value();
    int resets = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    bool keptCurrent = true, keptFocus = true, keptScroll = true;
    PaintWatch watch(view->viewport());

    struct Run {
        double ms, run, window, rssMiB;
        StallMeter::Stall stall;
        std::map<std::string, double> steps;
    };
    // One run as the periodic timer starts it, to the point where `done` holds.
    auto measure = [&](const std::function<bool()>& done,
                       const std::function<double()>& endedAt) -> std::optional<Run> {
        const int scroll = view->verticalScrollBar()->value();
        const bool focused = view->hasFocus();
        const int taken = window.syncsTakenIn();
        steps->clear();
        spinFor(100);
        meter.reset();
        const double began = now();
        (*periodic)();
        if (!spinUntil([&] { return window.syncsTakenIn() > taken && done(); }, 120000) || !home) return std::nullopt;
        Run run;
        run.ms = endedAt() - began;
        const double takenIn = now();
        spinFor(100);  // what the window does right after, a deferred paint included
        run.stall = meter.longest();
        run.run = steps->runEnded - steps->runBegan;
        run.window = takenIn - steps->lastStatusEnded;
        run.steps = steps->ms;
        run.rssMiB = thxbench::statusMiB("VmRSS:");
        const int at = view->currentIndex().row();
        keptCurrent = keptCurrent && at >= 0 && thalassix::textMember(model->dive(at), "id") == currentId;
        keptFocus = keptFocus && view->hasFocus() == focused;
        keptScroll = keptScroll && view->verticalScrollBar()->value() == scroll;
        return run;
    };
    auto report = [&](const std::string& kind, const std::vector<Run>& runs) {
        std::vector<double> ms, run, windowMs;
        StallMeter::Stall worst;
        for (const Run& r : runs) {
            ms.push_back(r.ms);
            if (r.stall.ms > worst.ms) worst = r.stall;
            run.push_back(r.run);
            windowMs.push_back(r.window);
            for (const auto& [step, value] : r.steps) {
                std::string key = kind + "_step_" + step + "_ms";
                std::replace_if(
                    key.begin(), key.end(), [](char c) { return c == ' ' || c == '/'; }, '_');
                figures[key] = std::max(figures[key], value);
            }
            std::fprintf(stderr,
                         "  %s: %.1f ms (run %.1f ms, window %.1f ms), longest stall %.1f ms (%.1f ms on the CPU, "
                         "%ld waits, %ld times preempted), %.0f MiB resident\n",
                         kind.c_str(), r.ms, r.run, r.window, r.stall.ms, r.stall.cpuMs, r.stall.waits,
                         r.stall.preempted, r.rssMiB);
        }
        figures[kind + "_ms"] = median(ms);
        figures[kind + "_stall_ms"] = worst.ms;
        figures[kind + "_stall_cpu_ms"] = worst.cpuMs;
        figures[kind + "_run_ms"] = median(run);
        figures[kind + "_window_ms"] = median(windowMs);
    };

    std::vector<Run> nothing;
    for (int i = 0; i < repeat; ++i) {
        auto run = measure([] { return true; }, [&] { return now(); });
        if (!run) return fail("a run that brings nothing");
        nothing.push_back(*run);
    }
    report("nothing", nothing);

    std::vector<Run> oneDive;
    for (int i = 0; i < repeat; ++i) {
        const std::string title = "Changed on the second device " + std::to_string(i);
        record["payload"]["row"]["title"] = title;
        record = second.pushChanged(record);
        const int row = changedRow;
        auto showing = [&, row, title] {
            return model->rowCount() > row &&
                   model->data(model->index(row)).toString() == QString::fromStdString(title);
        };
        watch.expect(showing);
        auto run = measure([&] { return watch.paintedAt() >= 0; }, [&] { return watch.paintedAt(); });
        if (!run) return fail("a run that brings one dive");
        oneDive.push_back(*run);
    }
    report("one_dive", oneDive);

    figures["kept_current"] = keptCurrent;
    figures["kept_focus"] = keptFocus;
    figures["kept_scroll"] = keptScroll;
    figures["model_resets"] = resets;
    figures["rss_mib"] = thxbench::statusMiB("VmRSS:");
    figures["dives"] = dives;
    return figures;
}

void BM_SyncWindow(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    std::map<std::string, double> sums;
    for (auto _ : state) {
        const thxbench::Figures figures = thxbench::freshProcess("window", {std::to_string(dives)});
        if (figures.count("failed") || !figures.count("nothing_stall_ms")) {
            state.SkipWithError("the window did not go through its runs");
            return;
        }
        state.SetIterationTime(figures.at("nothing_ms") / 1e3);
        for (const auto& [key, value] : figures) sums[key] += value;
    }
    for (const auto& [key, value] : sums) state.counters[key] = value / double(state.iterations());
}
BENCHMARK(BM_SyncWindow)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<char*> rest = thxbench::takeServiceArgument(argc, argv, servicePath);
    int count = int(rest.size());
    if (const auto rc = thxbench::runChildIfAsked(count, rest.data(), {{"window", windowWork}})) return *rc;
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
