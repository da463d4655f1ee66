#include "downloader/status.hpp"

namespace zelvora::downloader {

std::string_view name(DownloadMethod method) {
    switch (method) {
        case DownloadMethod::Http:
            return "Http";
        case DownloadMethod::AzureBlobSdk:
            return "AzureBlobSdk";
    }
    return "Unknown";
}

}  // namespace zelvora::downloader
