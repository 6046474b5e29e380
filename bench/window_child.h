#pragma once
// The application of a benchmark's child process that shows the app's windows, started as the
// program starts it (its assets and its interface font), and the end of such a child's work when
// a step of it failed.

#include "fresh_process.h"
#include "ui/theme.h"

#include <QApplication>

#include <cstdio>
#include <string>

namespace thxbench {

class WindowChild {
public:
    explicit WindowChild(const char* name) : name_(name), argv_{name_.data(), nullptr}, app_(argc_, argv_) {
        thalassix::initAssets();
        thalassix::loadInterfaceFont();
    }

private:
    std::string name_;
    int argc_ = 1;
    char* argv_[2];
    QApplication app_;
};

// `what` on standard error, and the figures so far with "failed" set.
inline Figures failed(Figures& figures, const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    figures["failed"] = 1;
    return figures;
}

}  // namespace thxbench
