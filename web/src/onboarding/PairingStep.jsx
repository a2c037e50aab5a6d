// The pairing screen. The code and the PC name belong to the root, so they
// outlive the screen (an unpairing brings the name back).
export default function PairingStep({ code, name, onCode, onName, chosen, busy, onOpenSite, onLink, headingRef }) {
  const ready = code.trim() !== '' && !busy;
  return (
    <div className="pairing-step">
      <h1 ref={headingRef} tabIndex={-1}>
        Lier votre compte
      </h1>
      <p className="muted" style={{ fontSize: 14 }}>
        1. Ouvrez le site et connectez-vous
        <br />
        2. Générez un code de pairing
        <br />
        3. Entrez le code ci-dessous
      </p>
      {chosen && (
        <p className="muted pairing-recap">
          {'Modèle par défaut : '}
          <code className="inline-code">{chosen.defaultModel}</code>
        </p>
      )}
      <button type="button" className="btn-secondary btn-block" style={{ margin: '12px 0' }} onClick={onOpenSite}>
        Ouvrir le site web
      </button>
      <label className="field-label" htmlFor="pairing-name">
        Nom du PC
      </label>
      <input id="pairing-name" type="text" value={name} onChange={(e) => onName(e.target.value)} style={{ marginBottom: 8 }} />
      <label className="field-label" htmlFor="pairing-code">
        Code de pairing
      </label>
      <input
        id="pairing-code"
        type="text"
        className="input-code"
        placeholder="ABCD-1234"
        autoComplete="off"
        spellCheck={false}
        value={code}
        onChange={(e) => onCode(e.target.value.toUpperCase())}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && ready) {
            e.preventDefault();
            onLink(e);
          }
        }}
        style={{ marginBottom: 12 }}
      />
      <button type="button" className="btn-primary btn-block" disabled={!ready} onClick={onLink}>
        Lier ce PC
      </button>
    </div>
  );
}
