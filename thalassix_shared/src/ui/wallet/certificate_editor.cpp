// The certificate editor: seven fields (notes on three lines), the required
// and date rules applied on Save, failures shown through the wallet's table.

#include "ui/wallet/certificate_editor.h"

#include "color_scheme/color_scheme.h"
#include "core/util.h"
#include "ui/wallet/wallet_texts.h"

#include <QDate>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace thalassix {
namespace {

// Builds the certificate form from one table of fields and hands its content, as a JSON map of
// trimmed strings, to a save function given by the caller. The constructor turns each table row
// into a label, an input and a hidden message label, and records them in a list that validation,
// the map and the read-only switch then walk. A save request from the frame starts a coroutine
// that validates, marks the form busy and awaits the save, then either accepts or shows the error
// with the input still in place.
struct FieldText {
    const char* key;
    const char* de;
    const char* en;
};

// The row order sets the order on the form, in fieldKeys() and in validation. The keys are also
// the JSON names, and the two helpers below compare against them, so a renamed key must change
// there too.
const FieldText kEditorFields[] = {
    {"organization", "Verband / Organisation", "Training organization"},
    {"title", "Brevet / Stufe", "Certification / level"},
    {"issued_on", "Ausgestellt (JJJJ-MM-TT, optional)", "Issued (YYYY-MM-DD, optional)"},
    {"valid_until", "Gültig bis (optional)", "Valid until (optional)"},
    {"certificate_number", "Brevetnummer (optional)", "Certificate number (optional)"},
    {"issuer", "Aussteller / Instructor (optional)", "Issuer / instructor (optional)"},
    {"notes", "Notizen (optional)", "Notes (optional)"},
};

bool isRequiredField(const char* key) {
    return QLatin1String(key) == QLatin1String("organization") || QLatin1String(key) == QLatin1String("title");
}
bool isDateField(const char* key) {
    return QLatin1String(key) == QLatin1String("issued_on") || QLatin1String(key) == QLatin1String("valid_until");
}

// No row, a missing key or a value that is not a string, such as null, gives an empty input, which
// fieldMap() then sends as an empty string.
QString prefill(const std::optional<Json>& row, const char* key) {
    if (!row || !row->is_object()) return {};
    const auto found = row->find(key);
    return found != row->end() && found->is_string() ? toQString(found->get<std::string>()) : QString();
}

}  // namespace

bool isBrevetDate(const QString& text) {
    // The whole text must have this shape: 2024-2-3 stops here, while 2024-02-30 passes and is
    // turned down by the calendar check below.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2}")));
    if (!shape.match(text).hasMatch()) return false;
    // A day that would roll over (the 30th of February) does not read back as itself.
    const QDate date = QDate::fromString(text, Qt::ISODate);
    return date.isValid() && date.toString(Qt::ISODate) == text;
}

const std::vector<const char*>& CertificateEditor::fieldKeys() {
    static const std::vector<const char*> keys = [] {
        std::vector<const char*> k;
        for (const FieldText& f : kEditorFields) k.push_back(f.key);
        return k;
    }();
    return keys;
}

// The base is initialised first, so the title tests the certification parameter before it is moved
// into the member. Without a certification the form adds a new one.
CertificateEditor::CertificateEditor(bool german, std::optional<Json> certification, SaveFunction saveFunction,
                                     QWidget* parent)
    : EditorFrame(german ? (certification ? QStringLiteral("Brevet bearbeiten") : QStringLiteral("Brevet hinzufügen"))
                         : (certification ? QStringLiteral("Edit certification") : QStringLiteral("Add certification")),
                  Strings(german), parent),
      german_(german),
      certification_(std::move(certification)),
      save_(std::move(saveFunction)) {
    setObjectName(QStringLiteral("certificate_editor"));
    setMinimumWidth(520 + 48);
    // Tall enough for all seven fields without scrolling on a usual screen.
    setMinimumHeight(720);
    for (const FieldText& text : kEditorFields) {
        auto* label = new QLabel(QString::fromUtf8(german_ ? text.de : text.en), this);
        QWidget* input = nullptr;
        const QString value = prefill(certification_, text.key);
        if (QLatin1String(text.key) == QLatin1String("notes")) {
            auto* notes = new QPlainTextEdit(value, this);
            notes->setTabChangesFocus(true);
            const QFontMetrics metrics(notes->font());
            // Three lines plus the frame and the style's inner padding.
            notes->setFixedHeight(metrics.lineSpacing() * 3 + 2 * int(notes->document()->documentMargin()) + 28);
            input = notes;
        } else {
            auto* line = new QLineEdit(value, this);
            input = line;
        }
        input->setObjectName(QStringLiteral("brevet-") + QLatin1String(text.key));
        label->setBuddy(input);
        auto* message = new QLabel(this);
        message->setObjectName(QStringLiteral("brevet-") + QLatin1String(text.key) + QStringLiteral("-message"));
        message->setProperty(platform::kRoleProperty, QStringLiteral("error"));
        message->hide();
        form()->addWidget(label);
        form()->addWidget(input);
        form()->addWidget(message);
        // The key points into the static table and the widgets are children of this editor, so the
        // list owns nothing.
        fields_.push_back({text.key, input, message});
    }
    form()->addStretch();
    // The returned task is dropped here; a QCoro task starts at once and runs on without its task
    // object.
    connect(this, &EditorFrame::saveRequested, this, [this] { save(); });
}

QString CertificateEditor::valueOf(const Field& field) const {
    if (auto* line = qobject_cast<QLineEdit*>(field.input)) return line->text();
    if (auto* notes = qobject_cast<QPlainTextEdit*>(field.input)) return notes->toPlainText();
    return {};
}

// The id is copied only when the edited record has one, so a new certification goes out without
// that key. Blank optional fields are sent as empty strings, not left out.
Json CertificateEditor::fieldMap() const {
    Json map = Json::object();
    if (certification_ && certification_->is_object() && certification_->contains("id"))
        map["id"] = (*certification_)["id"];
    for (const Field& field : fields_) map[field.key] = toStd(valueOf(field).trimmed());
    return map;
}

// Goes through all fields instead of stopping at the first failure, so every message is updated
// and old ones disappear. Values are trimmed first: a title of spaces counts as empty, and an
// empty date passes.
bool CertificateEditor::validate() {
    bool valid = true;
    QWidget* firstFailed = nullptr;
    for (const Field& field : fields_) {
        const QString value = valueOf(field).trimmed();
        QString message;
        if (isRequiredField(field.key) && value.isEmpty())
            message = german_ ? QStringLiteral("Bitte ausfüllen") : QStringLiteral("Required");
        else if (isDateField(field.key) && !value.isEmpty() && !isBrevetDate(value))
            message = german_ ? QStringLiteral("Gültiges Datum JJJJ-MM-TT eingeben")
                              : QStringLiteral("Enter a valid YYYY-MM-DD date");
        field.message->setText(message);
        field.message->setVisible(!message.isEmpty());
        if (!message.isEmpty() && !firstFailed) firstFailed = field.input;
        valid = valid && message.isEmpty();
    }
    // The first field that failed takes the focus.
    if (firstFailed) firstFailed->setFocus(Qt::OtherFocusReason);
    return valid;
}

QCoro::Task<void> CertificateEditor::save() {
    // The busy test keeps a second request from starting another save while the first is awaited.
    if (busy() || !validate()) co_return;
    const QPointer<CertificateEditor> self(this);
    setBusy(true);
    setError(std::nullopt);
    // The exception is carried out of the handler so that success and failure both pass the self
    // check before a member is touched.
    std::exception_ptr failure;
    try {
        auto saving = save_(fieldMap());
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    // The editor can be destroyed during the await; from then on only the local pointer may be
    // used.
    if (!self) co_return;
    setBusy(false);
    if (!failure) {
        accept();
        co_return;
    }
    setError(brevetErrorText(failure, german_));
}

// Sets the state from busy() instead of toggling it, so repeated calls do no harm. Each input
// matches one of the two casts.
void CertificateEditor::busyChanged() {
    for (const Field& field : fields_) {
        if (auto* line = qobject_cast<QLineEdit*>(field.input)) line->setReadOnly(busy());
        if (auto* notes = qobject_cast<QPlainTextEdit*>(field.input)) notes->setReadOnly(busy());
    }
}

}  // namespace thalassix
