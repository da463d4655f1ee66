#pragma once
// The mirror a download uses: the start action refuses a record without one, the download logs
// it and the attempt fetches from it.
#include <string>

#include "api/zelvora_download.hpp"

namespace zelvora::downloader {

// The first of uri_azure_us1, uri_azure_eu1, uri_ge1 that is present and not empty.
const std::string* choose_mirror_uri(const api::ZelvoraDownload& record);

}  // namespace zelvora::downloader
