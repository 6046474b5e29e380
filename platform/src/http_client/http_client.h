#pragma once
// The one HTTP operation the map engine needs: a GET with header fields that completes with
// the status and the whole body. An in-memory client answers byte ranges from an array, so
// archives can be served without a network.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

using HttpHeaders = QMap<QString, QString>;

struct HttpResponse {
    int status = 0;
    QByteArray body;
};

// A failed request: transport failure or an answer the caller cannot use.
class HttpClientException : public std::runtime_error {
public:
    HttpClientException(const QString& message, const QString& url);
    const QString& message() const { return message_; }
    const QString& url() const { return url_; }
    // The body passed the cap the caller set.
    bool isTooLarge() const { return tooLarge_; }

private:
    friend HttpClientException bodyTooLarge(const QString& url, std::int64_t maxBytes);
    bool tooLarge_ = false;
    QString message_;
    QString url_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Completes with the answer of any status; fails with HttpClientException when no answer came.
    virtual QCoro::Task<HttpResponse> get(QString url, HttpHeaders headers) = 0;
    // Like get, for a caller that knows the most it can use: an answer whose body passes
    // `maxBytes` fails with HttpClientException (`isTooLarge()`). The network client stops
    // reading the moment the cap is passed; this default checks the completed answer.
    virtual QCoro::Task<HttpResponse> getLimited(QString url, HttpHeaders headers, std::int64_t maxBytes);
};

// The failure of an answer whose body passed the caller's cap.
HttpClientException bodyTooLarge(const QString& url, std::int64_t maxBytes);

// Looks a header field up without regard to case; absent gives an empty text.
QString headerField(const HttpHeaders& headers, const QString& name);

// Parses "bytes=first-last" (decimal, last inclusive); false for anything else.
bool parseByteRange(const QString& value, std::uint64_t& first, std::uint64_t& last);

// Serves one byte array under one URL. A request with a "range" field "bytes=first-last" gets
// 206 with the bytes from first to last (last cut down to the final byte), or 416 with an empty
// body when first lies beyond the data or last is below first; a request without a range field
// gets 200 with the whole array; any other range text gets 416; another URL gets 404.
// Answers complete at once.
class MemoryRangeClient : public HttpClient {
public:
    MemoryRangeClient(QString url, QByteArray data);
    QCoro::Task<HttpResponse> get(QString url, HttpHeaders headers) override;
    HttpResponse answer(const QString& url, const HttpHeaders& headers) const;
    int requestCount() const { return requests_; }

private:
    QString url_;
    QByteArray data_;
    int requests_ = 0;
};

}  // namespace platform
