/*
 * Copies of a logger share one immutable sink, an empty sink function counts as none, and a caught
 * exception becomes text by being rethrown.
 */
#include "logger.h"

namespace vt {

Logger::Logger(Sink sink) {
    if (sink) sink_ = std::make_shared<const Sink>(std::move(sink));
}

void Logger::log(const QString& message) const {
    if (sink_) (*sink_)(message);
}

QString describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace vt
