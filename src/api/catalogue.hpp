#pragma once
// The one request to the catalogue service and the message that carries its outcome to the GUI.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/zelvora_download.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace zelvora::api {

// The origin of the catalogue service, set at build time; ends with "/".
extern const std::string_view API_ORIGIN;
// Appended directly to the origin.
inline constexpr std::string_view CATALOGUE_PATH = "api/zelvorapublicdownloads/v1/downloads";
// A longer body ends the request, so that a broken or hostile server cannot exhaust memory.
inline constexpr uint64_t CATALOGUE_BODY_LIMIT = 64u << 20;

// The one message of a catalogue load: the records in the order of the response array, or the
// text to show.
struct CatalogueResult {
    std::expected<std::vector<ZelvoraDownload>, std::string> outcome;

    static CatalogueResult records(std::vector<ZelvoraDownload> list) { return {std::move(list)}; }
    static CatalogueResult error(std::string text) { return {std::unexpected(std::move(text))}; }
    bool ok() const { return outcome.has_value(); }
};

// The catalogue from the API origin through the shared client.
[[nodiscard]] std::expected<std::vector<ZelvoraDownload>, platform::http::Error> fetch_downloads();

// The same request against another origin and client: a GET of origin + CATALOGUE_PATH; a status
// of 400..599 is the status error; the body is read whole and decoded as one JSON array of
// records; any decoding failure is the body error ("error decoding response body"), and so is a
// body above `body_limit` bytes (its text names the limit).
[[nodiscard]] std::expected<std::vector<ZelvoraDownload>, platform::http::Error>
fetch_downloads_from(platform::http::Client& client, std::string_view origin,
                     const platform::CancellationToken* token = nullptr,
                     uint64_t body_limit = CATALOGUE_BODY_LIMIT);

}  // namespace zelvora::api
