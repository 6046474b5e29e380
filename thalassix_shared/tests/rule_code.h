#pragma once
// The rule code a call raises, for the tables of cases of the tests.

#include "core/errors.h"

#include <string>

namespace thxtest {

// The code of the DataValidationException that `action` raises; "" when it
// passes, "<other>" for any other failure.
template <typename F>
std::string codeOf(F&& action) {
    try {
        action();
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (...) {
        return "<other>";
    }
    return "";
}

}  // namespace thxtest
