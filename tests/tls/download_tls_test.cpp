// The install pass over https from nginx, and the certificates it must refuse.
#include <gtest/gtest.h>

#include "nginx_server.h"
#include "update/published_build.h"
#include "update/installed_version.h"

namespace {

using testing_support::test_certificate;

// build is constructed from downloads.path, so downloads must stay declared before it. nginx then
// serves that folder, while installs go to the separate data folder.
struct DownloadOverTls : testing::Test {
    TempFolder downloads;
    TempFolder data;
    PublishedBuild build{downloads.path,
                         {{"Quillmere.exe", "#!/bin/sh\nexit 0\n"}, {"data/world.bin", noise(1048576 + 99, 3)}},
                         "1.0.0"};

    std::expected<launcher::InstalledBuild, std::string> install_from(const NginxServer& nginx) {
        // The callback takes whatever it is given and ignores it; the tests judge by the result,
        // the access log and the files.
        return launcher::check_and_install(data.path, nginx.base(), [](auto...) {});
    }
};

TEST_F(DownloadOverTls, InstallsFromAServerOfTheTrustedAuthority) {
    NginxServer nginx(downloads.path, test_certificate("trusted"));
    ASSERT_EQ(nginx.base().substr(0, 8), "https://");
    auto installed = install_from(nginx);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->build, "1.0.0");
    EXPECT_EQ(launcher::read_installed_version(data.path), build.version());
    EXPECT_EQ(nginx.access_log().size(), 4u);  // the manifest and three chunks
}

TEST_F(DownloadOverTls, RefusesEveryCertificateItCannotTrust) {
    for (const char* certificate : {"untrusted", "other-host", "expired"}) {
        SCOPED_TRACE(certificate);
        // Each certificate gets its own server, but data is shared by the three rounds, so a
        // chunks folder left by one round would fail the later ones too.
        NginxServer nginx(downloads.path, test_certificate(certificate));
        auto installed = install_from(nginx);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Update server unavailable. Retry when connected.");
        // TLS checks the certificate before HTTP begins, which is why even the request for the
        // manifest is absent from the log.
        EXPECT_TRUE(nginx.access_log().empty()) << "no request reached the server";
        EXPECT_FALSE(std::filesystem::exists(data / "chunks"));
    }
}

}  // namespace
