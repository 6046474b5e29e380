#pragma once
// The program thalassix-service for the benchmarks: a data folder with a state file of the older
// JSON form (which every version of the program takes over at its first start), the program
// started on a free port and killed, its memory read from /proc, and raw HTTP exchanges with it
// over many connections at once, driven by one poll loop.

#include "core/json.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPasswordDigestor>
#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace thxbench {

using thalassix::Json;
using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the data folder ----

struct StoredAccount {
    std::string id;
    std::string email;
    std::string password;
};

inline constexpr int kServiceIterations = 120000;  // the program's own count for new passwords

// A state file of the older form in `folder`: the accounts, and `records` records of the first
// account, the n-th (from 1) made by `record(n)` as {"entity_type", "object_id", "payload"}.
template <typename Record>
void writeStateFile(const QString& folder, const std::vector<StoredAccount>& accounts, long records, Record record) {
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    Json stored = Json::array();
    for (const StoredAccount& account : accounts) {
        const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, QByteArray::fromStdString(account.password), salt, kServiceIterations, 32);
        stored.push_back(Json{{"id", account.id},
                              {"email", account.email},
                              {"salt", salt.toBase64().toStdString()},
                              {"iterations", kServiceIterations},
                              {"password_hash", hash.toBase64().toStdString()},
                              {"must_change_password", false}});
    }
    Json objects = Json::array();
    for (long n = 1; n <= records; ++n) {
        Json made = record(n);
        objects.push_back(Json{{"entity_type", made["entity_type"]},
                               {"object_id", made["object_id"]},
                               {"revision", 1},
                               {"sequence", n},
                               {"deleted", false},
                               {"payload", made["payload"]}});
    }
    Json sync = Json::object();
    if (!accounts.empty())
        sync[accounts.front().id] =
            Json{{"sequence", records}, {"writes", records}, {"objects", objects}, {"results", Json::object()}};
    const Json state{{"version", 1},
                     {"accounts", Json{{"accounts", stored},
                                       {"access_tokens", Json::object()},
                                       {"refresh_tokens", Json::object()},
                                       {"access_of_refresh", Json::object()}}},
                     {"sync", sync},
                     {"wallet_files", Json::object()},
                     {"social", Json{{"version", 1},
                                     {"sequence", 0},
                                     {"changes", 0},
                                     {"profiles", Json::object()},
                                     {"relationships", Json::array()},
                                     {"shares", Json::object()},
                                     {"operations", Json::object()}}}};
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QStringLiteral("service-state.json")));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the state file");
    const std::string text = thalassix::writeJson(state);
    file.write(text.data(), qint64(text.size()));
}

// Copies the files of one folder into another (created).
inline void copyFolder(const QString& from, const QString& to) {
    QDir().mkpath(to);
    for (const QString& name : QDir(from).entryList(QDir::Files)) {
        QFile::remove(QDir(to).filePath(name));
        if (!QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name)))
            throw std::runtime_error("cannot copy " + name.toStdString());
    }
}

// ---- the program ----

// Takes "--service=<path>" out of the command line: `path` gets it, and so does the environment,
// through which the benchmark's children (fresh processes) read it as well. Answers the other
// arguments.
inline std::vector<char*> takeServiceArgument(int argc, char** argv, std::string& path) {
    if (!qEnvironmentVariableIsEmpty("THX_SERVICE_PROGRAM")) path = qgetenv("THX_SERVICE_PROGRAM").toStdString();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0) {
            path = argv[i] + 10;
            qputenv("THX_SERVICE_PROGRAM", QByteArray::fromStdString(path));
        } else {
            rest.push_back(argv[i]);
        }
    }
    return rest;
}

class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { stop(); }

    // Starts `path` on `data` and waits for its "listening" line; the time until then, in ms.
    // Its address space is bounded by `addressSpaceBytes` (0: unbounded), so that a program that
    // would take the machine's memory fails instead.
    double start(const std::string& path, const QString& data, const std::vector<std::string>& more = {},
                 rlim_t addressSpaceBytes = 0) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const auto began = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 2);
            if (addressSpaceBytes > 0) {
                const rlimit bound{addressSpaceBytes, addressSpaceBytes};
                ::setrlimit(RLIMIT_AS, &bound);
            }
            std::vector<std::string> arguments{path, "--data=" + data.toStdString(), "--port=0"};
            arguments.insert(arguments.end(), more.begin(), more.end());
            std::vector<char*> argv;
            for (std::string& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const std::string prefix = "thalassix-service listening on http://127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("the service did not start: " + line);
        port_ = std::stoi(line.substr(prefix.size()));
        return msSince(began);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Whether the program still runs (it may have died of an attack).
    bool alive() const {
        if (pid_ <= 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // A memory figure of the program from /proc/<pid>/status ("VmRSS:", "VmHWM:"), in MiB.
    double memoryMiB(const char* key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        const std::string prefix(key);
        while (std::getline(status, line))
            if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
        return -1;
    }
    // The CPU time the program has used, user and system, in seconds.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }
    // Sets the peak (VmHWM) to what is resident now.
    void resetPeak() const {
        std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
        clear << "5";
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- raw HTTP over many connections ----

// One connection: what it sends, how it reads, and what came back.
struct Exchange {
    std::string text;                          // sent first
    std::size_t fill = 0;                      // then this many bytes of 'x'
    std::size_t sendUpTo = std::string::npos;  // of text and fill together; the rest is held back
    bool readAll = true;                       // false: the status line is taken, then nothing more is read
    int receiveBuffer = 0;                     // SO_RCVBUF when set (a client that does not read)
    int startAfterSent = -1;                   // connects only once that exchange has sent everything
    double holdMs = 0;  // once done sending and answered (or not reading), keep the connection this long

    // results
    int status = 0;  // 0: closed without an answer
    std::string body;
    double ms = -1;  // from the connect to the whole answer (or the close)
    bool closedByPeer = false;

    // the driver's
    int fd = -1;
    std::size_t sent = 0;
    std::string received;
    bool started = false;
    bool done = false;
    bool answered = false;
    Clock::time_point begun;
    Clock::time_point answeredAt;

    std::size_t total() const { return text.size() + fill; }
    std::size_t limit() const { return std::min(total(), sendUpTo); }
    std::string code() const {
        try {
            const Json value = thalassix::parseJson(body);
            const Json& code = thalassix::jsonMember(thalassix::jsonMember(value, "error"), "code");
            return code.is_string() ? code.get<std::string>() : std::string();
        } catch (...) {
            return {};
        }
    }
};

inline std::string requestText(const std::string& method, const std::string& path, const std::string& body = {},
                               const std::string& token = {}, const std::string& extraHead = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + extraHead + "\r\n" + body;
}

namespace detail {

inline const std::string& filler() {
    static const std::string bytes(1 << 20, 'x');
    return bytes;
}

inline void begin(Exchange& e, int port) {
    e.started = true;
    e.begun = Clock::now();
    e.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (e.fd < 0) {
        e.done = true;
        e.ms = 0;
        return;
    }
    if (e.receiveBuffer > 0) ::setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &e.receiveBuffer, sizeof e.receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(e.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

inline void finish(Exchange& e) {
    if (e.done) return;
    e.done = true;
    if (e.ms < 0) e.ms = msSince(e.begun);
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
}

// Takes the status and body once the head is there and the body is complete.
inline void settle(Exchange& e) {
    if (e.answered) return;
    const std::size_t end = e.received.find("\r\n\r\n");
    if (e.received.rfind("HTTP/1.1 ", 0) == 0 && e.received.size() >= 12 && e.status == 0)
        e.status = std::atoi(e.received.substr(9, 3).c_str());
    if (!e.readAll && e.status != 0) {
        e.answered = true;
        e.answeredAt = Clock::now();
        e.ms = msSince(e.begun);
        return;
    }
    if (end == std::string::npos) return;
    std::string head = e.received.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return;
    const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (e.received.size() < end + 4 + length) return;
    e.body = e.received.substr(end + 4, length);
    e.answered = true;
    e.answeredAt = Clock::now();
    e.ms = msSince(e.begun);
}

}  // namespace detail

// Drives every exchange to its end (the whole answer, the peer's close, or `timeoutMs`).
inline void drive(std::vector<Exchange>& exchanges, int port, double timeoutMs) {
    const auto began = Clock::now();
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    char buffer[65536];
    for (;;) {
        fds.clear();
        which.clear();
        bool open = false;
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            Exchange& e = exchanges[i];
            if (!e.started) {
                const int after = e.startAfterSent;
                if (after < 0 || exchanges[std::size_t(after)].sent >= exchanges[std::size_t(after)].total() ||
                    exchanges[std::size_t(after)].done)
                    detail::begin(e, port);
                else {
                    open = true;
                    continue;
                }
            }
            if (e.done) continue;
            if (e.answered && msSince(e.answeredAt) >= e.holdMs) {
                detail::finish(e);
                continue;
            }
            open = true;
            short events = 0;
            if (e.sent < e.limit() && !e.answered) events |= POLLOUT;
            if (!e.answered || e.readAll) events |= POLLIN;
            fds.push_back(pollfd{e.fd, events, 0});
            which.push_back(i);
        }
        if (!open) return;
        if (msSince(began) > timeoutMs) {
            for (Exchange& e : exchanges) detail::finish(e);
            return;
        }
        ::poll(fds.data(), nfds_t(fds.size()), 20);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Exchange& e = exchanges[which[k]];
            const short got = fds[k].revents;
            if (got & POLLOUT) {
                while (e.sent < e.limit()) {
                    const char* from;
                    std::size_t n;
                    if (e.sent < e.text.size()) {
                        from = e.text.data() + e.sent;
                        n = std::min(e.text.size(), e.limit()) - e.sent;
                    } else {
                        from = detail::filler().data();
                        n = std::min(detail::filler().size(), e.limit() - e.sent);
                    }
                    const ssize_t wrote = ::send(e.fd, from, n, MSG_NOSIGNAL);
                    if (wrote <= 0) break;
                    e.sent += std::size_t(wrote);
                }
            }
            if (got & POLLIN) {
                for (;;) {
                    const ssize_t n = ::recv(e.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        e.received.append(buffer, std::size_t(n));
                        detail::settle(e);
                        if (e.answered && !e.readAll) break;
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        e.closedByPeer = true;
                        detail::settle(e);
                        detail::finish(e);
                    }
                    break;
                }
            } else if (got & (POLLHUP | POLLERR)) {
                e.closedByPeer = true;
                detail::settle(e);
                detail::finish(e);
            }
        }
    }
}

// One exchange, driven alone.
inline Exchange roundTrip(int port, const std::string& text, double timeoutMs = 60000) {
    std::vector<Exchange> one(1);
    one[0].text = text;
    drive(one, port, timeoutMs);
    return std::move(one[0]);
}

// The open-file limit of this process raised to its hard limit.
inline void raiseOpenFiles() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace thxbench
