#pragma once
// The store of the cached session record: one text entry that can be read,
// replaced and deleted. The desktop keeps it in the OS keyring; tests, and
// machines where no keyring answers, keep it in memory (never in a plain file).

#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

namespace platform {

class SessionVault {
public:
    virtual ~SessionVault() = default;

    // The stored text, or none when nothing is stored.
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Replaces the stored text.
    virtual QCoro::Task<void> write(QString text) = 0;
    // Deletes the stored text; deleting a missing entry is no failure.
    virtual QCoro::Task<void> remove() = 0;
};

// A failure of the vault itself (keyring refused, denied, broken).
class VaultError : public std::exception {
public:
    explicit VaultError(QString reason) : reason_(std::move(reason)), what_(reason_.toStdString()) {}
    const QString& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString reason_;
    std::string what_;
};

// Keeps the entry in process memory. The failure switches let tests play a
// keyring that refuses one kind of access.
class MemoryVault : public SessionVault {
public:
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<void> write(QString text) override;
    QCoro::Task<void> remove() override;

    // Direct access for tests and for the keyring fallback; no failure switches apply.
    const std::optional<QString>& stored() const noexcept { return text_; }
    void setStored(std::optional<QString> text) { text_ = std::move(text); }

    bool failReads = false;
    bool failWrites = false;
    bool failRemovals = false;

private:
    std::optional<QString> text_;
};

}  // namespace platform
