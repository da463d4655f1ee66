#pragma once
// The background task that loads the catalogue once when the window is created.
#include <expected>
#include <functional>
#include <vector>

#include "api/catalogue.hpp"
#include "platform/http.hpp"
#include "platform/repaint.hpp"
#include "platform/runtime.hpp"

namespace zelvora::app {

using CatalogueFetch =
    std::function<std::expected<std::vector<api::ZelvoraDownload>, platform::http::Error>()>;

// Runs `fetch_downloads` once, sends its outcome (the records, or "Network error: {}" with the
// client's error text) on the catalogue channel, waiting for room, and asks for a repaint whether
// or not the message was taken. No retry, no log record. Ends by releasing the only sender.
void catalogue_fetch_task(platform::Sender<api::CatalogueResult> tx,
                          platform::RepaintHandle repaint);

// The same with another fetch (tests).
void catalogue_fetch_task_with(const CatalogueFetch& fetch,
                               platform::Sender<api::CatalogueResult> tx,
                               platform::RepaintHandle repaint);

}  // namespace zelvora::app
