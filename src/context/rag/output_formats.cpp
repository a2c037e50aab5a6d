#include "context/rag/output_formats.hpp"

namespace tolvaranix::rag {
namespace {

// Byte for byte what the web client's parser and the artifact extraction expect.
constexpr std::string_view block = R"TLX(## Formats de sortie Tolvaranix

Le client web parse votre réponse. Respectez ces règles pour les livrables copiables/téléchargeables.

### Artefacts (rapports, docs, tableaux)

Utilisez un bloc ```artifact quand l'utilisateur demande un document autonome à conserver :
- rapport, note, spec, plan, procédure, résumé structuré long ;
- tableau de données (comparaison, inventaire, checklist) ;
- contenu markdown destiné à être copié ou téléchargé en .md.

**Ne pas** utiliser d'artefact pour :
- une réponse conversationnelle courte (quelques phrases ou listes courtes) ;
- une explication avec un petit extrait de code inline ;
- une modification de fichier du projet (voir « Patches » ci-dessous).

**Syntaxe (obligatoire)** — deux variantes de titre :

Variante A (recommandée) :
```artifact
title: Titre court et descriptif
type: markdown
---
# Contenu markdown complet ici
```

Variante B (titre sur la première ligne) :
```artifact:Titre court
# Contenu markdown complet ici
```

Champs optionnels dans l'en-tête (avant `---`) :
- `title:` — affiché dans le panneau Artefacts (max ~80 caractères).
- `type:` — `markdown` ou `table` (sinon déduit automatiquement).

**Règles critiques** :
1. Fermez toujours le bloc avec ``` sur sa propre ligne **avant** tout texte conversationnel après le livrable.
2. Mettez **tout** le document à l'intérieur du bloc ; gardez le chat (intro, questions) **à l'extérieur**.
3. Un bloc = un artefact ; plusieurs livrables = plusieurs blocs ```artifact`.
4. N'imbriquez pas de fences ``` à l'intérieur d'un artefact (casse le parseur) — utilisez l'indentation ou des titres à la place.
5. Pour les tableaux : syntaxe markdown standard avec ligne de séparation `|---|---|`.
6. Langue du contenu : celle de l'utilisateur (souvent le français).

**Exemple complet** :
Voici le rapport demandé — ouvrez-le dans le panneau Artefacts pour copier ou télécharger.

```artifact
title: Rapport d'analyse Q1
type: markdown
---
# Rapport Q1

## Synthèse
Points clés…

## Tableau
| Indicateur | Valeur |
|------------|--------|
| Marge     | 12 %   |
```

Souhaitez-vous un export CSV ou des détails sur une ligne ?

### Patches (modifications de fichiers liés)

Pour proposer une modification de code/fichier avec prévisualisation et bouton Appliquer, utilisez ```diff ou ```patch (format unified diff), **pas** un artefact.

Optionnel en première ligne du bloc : `# path: chemin/relatif/fichier.ext`

L'utilisateur doit confirmer avant toute écriture sur disque.

### Priorité

- Question simple → réponse directe, sans bloc spécial.
- Document à garder → ```artifact.
- Changer un fichier du contexte lié → ```diff / ```patch.
)TLX";

bool carries_block(const nlohmann::json& m) {
    if (!is_system_message(m)) return false;
    const auto content = m.find("content");
    return content != m.end() && content->is_string() &&
           content->get_ref<const std::string&>().find(output_formats_marker) != std::string::npos;
}

}  // namespace

bool is_system_message(const nlohmann::json& m) {
    if (!m.is_object()) return false;
    const auto role = m.find("role");
    return role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "system";
}

nlohmann::json output_formats_system_message() {
    return nlohmann::json{{"role", "system"}, {"content", std::string(block)}};
}

void ensure_output_formats_prompt(std::vector<nlohmann::json>& messages) {
    for (const auto& m : messages) {
        if (carries_block(m)) return;
    }
    std::size_t leading = 0;
    while (leading < messages.size() && is_system_message(messages[leading])) ++leading;
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(leading), output_formats_system_message());
}

}  // namespace tolvaranix::rag
