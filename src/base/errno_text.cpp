#include "base/errno_text.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace tolvaranix::base {

std::string errno_text(int err) {
    switch (err) {
        case 0: return "aucune erreur";
        case EPERM: return "opération non permise";
        case ENOENT: return "fichier ou dossier introuvable";
        case ESRCH: return "processus introuvable";
        case EINTR: return "appel interrompu";
        case EIO: return "erreur d'entrée-sortie";
        case ENXIO: return "périphérique ou adresse introuvable";
        case E2BIG: return "liste d'arguments trop longue";
        case ENOEXEC: return "format d'exécutable invalide";
        case EBADF: return "descripteur de fichier invalide";
        case ECHILD: return "aucun processus enfant";
        case EAGAIN: return "ressource momentanément indisponible";
        case ENOMEM: return "mémoire insuffisante";
        case EACCES: return "accès refusé";
        case EFAULT: return "adresse mémoire invalide";
        case EBUSY: return "ressource occupée";
        case EEXIST: return "le fichier existe déjà";
        case EXDEV: return "déplacement impossible d'un système de fichiers à un autre";
        case ENODEV: return "périphérique introuvable";
        case ENOTDIR: return "ce n'est pas un dossier";
        case EISDIR: return "c'est un dossier";
        case EINVAL: return "argument invalide";
        case ENFILE: return "trop de fichiers ouverts sur le système";
        case EMFILE: return "trop de fichiers ouverts";
        case ENOTTY: return "opération inadaptée à ce périphérique";
        case ETXTBSY: return "fichier exécutable en cours d'utilisation";
        case EFBIG: return "fichier trop gros";
        case ENOSPC: return "plus d'espace libre sur le disque";
        case ESPIPE: return "déplacement impossible dans ce flux";
        case EROFS: return "système de fichiers en lecture seule";
        case EMLINK: return "trop de liens";
        case EPIPE: return "connexion rompue";
        case ERANGE: return "valeur hors limites";
        case EDEADLK: return "interblocage évité";
        case ENAMETOOLONG: return "nom de fichier trop long";
        case ENOLCK: return "aucun verrou disponible";
        case ENOSYS: return "fonction non prise en charge par le système";
        case ENOTEMPTY: return "dossier non vide";
        case ELOOP: return "trop de liens symboliques";
        case ENOTSOCK: return "ce n'est pas une socket";
        case EMSGSIZE: return "message trop long";
        case EOPNOTSUPP: return "opération non prise en charge";
        case EADDRINUSE: return "adresse déjà utilisée";
        case EADDRNOTAVAIL: return "adresse indisponible";
        case ENETDOWN: return "réseau hors service";
        case ENETUNREACH: return "réseau injoignable";
        case ECONNABORTED: return "connexion abandonnée";
        case ECONNRESET: return "connexion fermée par le pair";
        case ENOBUFS: return "tampons réseau épuisés";
        case ENOTCONN: return "socket non connectée";
        case ETIMEDOUT: return "délai d'attente dépassé";
        case ECONNREFUSED: return "connexion refusée";
        case EHOSTUNREACH: return "hôte injoignable";
        case EALREADY: return "opération déjà en cours";
        case EINPROGRESS: return "opération en cours";
        case EDQUOT: return "quota de disque dépassé";
        case ECANCELED: return "opération annulée";
        case EOVERFLOW: return "valeur trop grande pour son type";
        case EILSEQ: return "séquence d'octets invalide";
        default: return fmt::format("erreur système n° {}", err);
    }
}

std::string errno_text() { return errno_text(errno); }

std::string errno_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return errno_text(ec.value());
    return ec.message();
}

}  // namespace tolvaranix::base
