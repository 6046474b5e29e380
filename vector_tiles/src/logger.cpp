#include "logger.h"

namespace vt {

Logger::Logger(Sink sink) {
    if (sink) sink_ = std::make_shared<const Sink>(std::move(sink));
}

void Logger::log(const QString& message) const {
    if (sink_) (*sink_)(message);
}

}  // namespace vt
