#pragma once
// The engine's diagnostic sink. Messages are discarded unless a sink is attached, so a
// diagnostic costs nothing in normal use.

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace vt {

class Logger {
public:
    using Sink = std::function<void(const QString&)>;

    Logger() = default;
    explicit Logger(Sink sink);

    void log(const QString& message) const;
    bool attached() const { return static_cast<bool>(sink_); }

private:
    std::shared_ptr<const Sink> sink_;
};

// The text of a caught failure, for a diagnostic.
QString describeError(std::exception_ptr error);

}  // namespace vt
