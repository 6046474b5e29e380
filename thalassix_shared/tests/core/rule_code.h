#pragma once
// The rule code a call raises, for the tables of cases of the core tests.

#include "core/errors.h"

#include <string>

namespace thalassix::coretest {

// The code of the DataValidationException that `f` raises, or "" when it passes.
template <typename F>
std::string codeOf(F&& f) {
    try {
        f();
    } catch (const DataValidationException& e) {
        return e.code().toStdString();
    }
    return "";
}

}  // namespace thalassix::coretest
