/*
 * Supplies what HTTP clients share: a case-blind header lookup, a size cap checked on the finished
 * answer, and a strict byte-range parser. The in-memory client builds on the lookup and the
 * parser, so a ranged GET is decided by status codes alone and throws nothing of its own.
 */
#include "http_client/http_client.h"

#include <QRegularExpression>

namespace platform {

HttpClientException::HttpClientException(const QString& message, const QString& url)
    : std::runtime_error((message + QStringLiteral(" (") + url + QStringLiteral(")")).toStdString()),
      message_(message),
      url_(url) {}

QString headerField(const HttpHeaders& headers, const QString& name) {
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // The map's own lookup is case-sensitive, hence the scan; if both "Range" and "range" are
        // present, the first in key order, "Range", wins.
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    }
    return {};
}

HttpClientException bodyTooLarge(const QString& url, std::int64_t maxBytes) {
    HttpClientException failure(QStringLiteral("answer larger than %1 bytes").arg(maxBytes), url);
    failure.tooLarge_ = true;
    return failure;
}

QCoro::Task<HttpResponse> HttpClient::getLimited(QString url, HttpHeaders headers, std::int64_t maxBytes) {
    auto request = get(url, std::move(headers));
    HttpResponse response = co_await std::move(request);
    if (response.body.size() > maxBytes) throw bodyTooLarge(url, maxBytes);
    co_return response;
}

bool parseByteRange(const QString& value, std::uint64_t& first, std::uint64_t& last) {
    // Nineteen digits at most always fit 64 unsigned bits, so the conversions below cannot
    // overflow; \z also refuses a trailing newline.
    static const QRegularExpression pattern(QStringLiteral("\\Abytes=(\\d{1,19})-(\\d{1,19})\\z"));
    const auto match = pattern.match(value);
    if (!match.hasMatch()) return false;
    bool okFirst = false;
    bool okLast = false;
    first = match.captured(1).toULongLong(&okFirst);
    last = match.captured(2).toULongLong(&okLast);
    return okFirst && okLast;
}

MemoryRangeClient::MemoryRangeClient(QString url, QByteArray data) : url_(std::move(url)), data_(std::move(data)) {}

QCoro::Task<HttpResponse> MemoryRangeClient::get(QString url, HttpHeaders headers) {
    ++requests_;
    co_return answer(url, headers);
}

HttpResponse MemoryRangeClient::answer(const QString& url, const HttpHeaders& headers) const {
    if (url != url_) return {404, {}};
    bool hasRange = false;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // Presence is noted apart from the value, since headerField gives empty text for both an
        // absent and an empty field: the first gets 200, the second 416.
        if (it.key().compare(QStringLiteral("range"), Qt::CaseInsensitive) == 0) hasRange = true;
    }
    if (!hasRange) return {200, data_};
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!parseByteRange(headerField(headers, QStringLiteral("range")), first, last)) return {416, {}};
    const auto size = static_cast<std::uint64_t>(data_.size());
    // With no data every first is refused here, so size - 1 below cannot wrap.
    if (first >= size || last < first) return {416, {}};
    if (last >= size) last = size - 1;
    if (first == 0 && last == size - 1) return {206, data_};
    // Of 10 bytes, "bytes=4-99" has last cut to 9 and yields 6 bytes from offset 4.
    return {206, data_.mid(static_cast<qsizetype>(first), static_cast<qsizetype>(last - first + 1))};
}

}  // namespace platform
