// System errors told in French: the values the program meets most, as real
// calls give them, and the words no English locale text may replace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/errno_text.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::base {
namespace {

namespace fs = std::filesystem;

// The errno of opening `path` for reading (0 when it opened).
int open_errno(const fs::path& path, int flags = O_RDONLY) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

TEST(ErrnoText, RealFailuresAreToldInFrench) {
    testing::TempDir tmp;
    testing::write_text(tmp / "fichier.txt", "x");
    struct Case {
        int err;
        std::string text;
    } cases[] = {
        {open_errno(tmp / "absent.txt"), "fichier ou dossier introuvable"},
        {open_errno(tmp / std::string(300, 'n')), "nom de fichier trop long"},
        {open_errno(tmp / "fichier.txt" / "dessous"), "ce n'est pas un dossier"},
        {open_errno(tmp.path(), O_WRONLY), "c'est un dossier"},
        {open_errno(tmp / "fichier.txt", O_WRONLY | O_CREAT | O_EXCL), "le fichier existe déjà"},
    };
    for (const Case& c : cases) EXPECT_EQ(errno_text(c.err), c.text) << c.err;
    errno = ECONNREFUSED;
    EXPECT_EQ(errno_text(), "connexion refusée");
}

TEST(ErrnoText, CodesOfTheStandardLibraryAndUnknownValues) {
    std::error_code ec;
    (void)fs::file_size("/nulle-part/absent", ec);
    EXPECT_EQ(errno_text(ec), "fichier ou dossier introuvable");
    EXPECT_EQ(errno_text(std::error_code(EACCES, std::system_category())), "accès refusé");
    EXPECT_EQ(errno_text(std::error_code(ENOSPC, std::generic_category())), "plus d'espace libre sur le disque");
    EXPECT_EQ(errno_text(99999), "erreur système n° 99999");
    // No English text of the C library for any value below 134.
    for (int err = 1; err < 134; ++err) {
        const std::string text = errno_text(err);
        for (const char* english : {"No such", "Permission", "too long", "denied", "File ", "Operation", "Unknown"})
            EXPECT_EQ(text.find(english), std::string::npos) << err << " : " << text;
    }
}

}  // namespace
}  // namespace tolvaranix::base
