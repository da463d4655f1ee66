#include "downloader/mirror_uri.hpp"

namespace zelvora::downloader {

const std::string* choose_mirror_uri(const api::ZelvoraDownload& record) {
    for (const auto* uri : {&record.uri_azure_us1, &record.uri_azure_eu1, &record.uri_ge1}) {
        if (uri->has_value() && !(*uri)->empty()) {
            return &**uri;
        }
    }
    return nullptr;
}

}  // namespace zelvora::downloader
