#include "api/catalogue.hpp"

#include <memory>

#include "api/shared_client.hpp"
#include "platform/expected.hpp"

namespace zelvora::api {

std::expected<std::vector<ZelvoraDownload>, platform::http::Error> fetch_downloads_from(
    platform::http::Client& client, std::string_view origin,
    const platform::CancellationToken* token, uint64_t body_limit) {
    platform::http::Request request;
    request.method = platform::http::Method::Get;
    request.url = std::string(origin) + std::string(CATALOGUE_PATH);
    auto response = client.send(request, token);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (auto status_error = response->error_for_status()) {
        return std::unexpected(std::move(*status_error));
    }
    auto body = response->read_to_end(token, body_limit);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    // The reader's own cause is not shown anywhere.
    return platform::transform_error(decode_catalogue(*body), [](const std::string& cause) {
        return platform::http::Error::body(cause);
    });
}

std::expected<std::vector<ZelvoraDownload>, platform::http::Error> fetch_downloads() {
    // The GUI waits for exactly one result; a client that cannot be built is shown as one.
    return platform::and_then(shared_client(),
                              [](const std::shared_ptr<platform::http::Client>& c) {
                                  return fetch_downloads_from(*c, API_ORIGIN);
                              });
}

}  // namespace zelvora::api
