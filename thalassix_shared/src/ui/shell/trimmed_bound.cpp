// The trimmed length bound of line inputs.

#include "ui/shell/trimmed_bound.h"

#include <QLineEdit>
#include <QValidator>

#include <algorithm>

namespace thalassix {
namespace {

class TrimmedBound : public QValidator {
public:
    TrimmedBound(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}

    State validate(QString& input, int& pos) const override {
        if (input.size() <= limit_) return Acceptable;
        qsizetype leading = 0;
        while (leading < input.size() && input[leading].isSpace()) ++leading;
        input = input.trimmed().left(limit_);
        pos = int(std::clamp<qsizetype>(pos - leading, 0, input.size()));
        return Acceptable;
    }

private:
    int limit_;
};

}  // namespace

void boundTrimmed(QLineEdit* input, int limit) {
    // The line edit's own bound would cut the text before any validator saw it.
    input->setMaxLength(32767);
    input->setValidator(new TrimmedBound(limit, input));
}

}  // namespace thalassix
