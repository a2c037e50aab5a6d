import { useState } from 'react';

// The pairing screen. The code and the PC name are typed fields of the root
// (see typedField.js), so they outlive the screen (an unpairing brings the
// name back) and "Lier ce PC" reads them once their keys have stopped coming.
export default function PairingStep({ codeField, nameField, chosen, busy, onOpenSite, onLink, headingRef }) {
  // Whether the code field holds a code: redrawn only when that changes.
  const [filled, setFilled] = useState(() => codeField.read().trim() !== '');
  const ready = filled && !busy;
  // A press on "Lier ce PC" leaves the focus in the field being typed in.
  const keepFocus = (event) => {
    codeField.keepFocus(event);
    nameField.keepFocus(event);
  };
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
      <input id="pairing-name" type="text" ref={nameField.ref} style={{ marginBottom: 8 }} />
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
        ref={codeField.ref}
        onInput={(e) => setFilled(e.currentTarget.value.trim() !== '')}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && ready) {
            e.preventDefault();
            onLink(e);
          }
        }}
        style={{ marginBottom: 12 }}
      />
      <button type="button" className="btn-primary btn-block" disabled={!ready} onMouseDown={keepFocus} onClick={onLink}>
        Lier ce PC
      </button>
    </div>
  );
}
