#pragma once
// The one sentence that every map screen shows for a failure: the codes a user can act on, a
// failure of the network, and a generic sentence for everything else. Never the raw error text.

#include <QString>

#include <exception>

namespace thalassix {

QString mapErrorText(const std::exception_ptr& error, bool german);
QString mapErrorText(const std::exception& error, bool german);

}  // namespace thalassix
