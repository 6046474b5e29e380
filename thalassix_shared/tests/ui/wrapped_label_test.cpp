// The word-wrapped label remembers its heights, and answers what a plain label would after every
// change that moves its lines: a new text, font, margin, indent or format, and a style sheet.

#include "ui/shell/wrapped_label.h"

#include <QApplication>
#include <QFont>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>

using namespace thalassix;

TEST(WrappedLabel, AnswersAsAPlainLabelAfterEveryChange) {
    WrappedLabel remembering(QStringLiteral("Weitere auftriebsrelevante Ausrüstung"));
    QLabel plain(remembering.text());
    plain.setWordWrap(true);
    struct Change {
        const char* name;
        std::function<void(QLabel&)> apply;
    };
    const Change changes[] = {
        {"as made", [](QLabel&) {}},
        {"a longer text",
         [](QLabel& l) {
             l.setText(QStringLiteral("Ohne Koordinaten erscheint der Platz nur in der Liste der Orte."));
         }},
        {"a larger font",
         [](QLabel& l) {
             QFont font = l.font();
             font.setPointSizeF(font.pointSizeF() * 1.8);
             l.setFont(font);
         }},
        {"margins", [](QLabel& l) { l.setContentsMargins(30, 4, 30, 4); }},
        {"a margin", [](QLabel& l) { l.setMargin(12); }},
        {"an indent", [](QLabel& l) { l.setIndent(40); }},
        {"rich text",
         [](QLabel& l) {
             l.setTextFormat(Qt::RichText);
             l.setText(QStringLiteral("<b>Bold words</b> and <big>bigger ones</big> that wrap at a narrow width"));
         }},
        {"a style sheet", [](QLabel& l) { l.setStyleSheet(QStringLiteral("font-size: 22px; padding: 6px;")); }},
        {"the same text again", [](QLabel& l) { l.setText(l.text()); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(remembering);
        change.apply(plain);
        // Each width twice: the second answer is the remembered one.
        for (int round = 0; round < 2; ++round)
            for (const int width : {60, 140, 260, 600, 140})
                EXPECT_EQ(remembering.heightForWidth(width), plain.heightForWidth(width)) << width;
    }
}
