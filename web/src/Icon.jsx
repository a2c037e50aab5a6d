// The page's pictograms as inline SVG drawn in the text colour, so they show
// on a machine without an emoji font. Each is keyed by the emoji the view's
// tables name it by.
const PATHS = {
  '\u{1F4C4}': ['M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z', 'M14 3v5h5'],
  '\u{1F4C1}': ['M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z'],
  '\u{1F500}': ['M6 3v12', 'M18 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M18 9a9 9 0 0 1-9 9'],
  '\u{1F4BE}': ['M3 13h18v6a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z', 'M3 13l2.5-8h13l2.5 8', 'M17 16.5h.01', 'M13 16.5h.01'],
  '\u{1F517}': ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  '\u{1F4E4}': ['M12 15V4', 'M7 9l5-5 5 5', 'M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4'],
  '\u270F': ['M4 20l4-1L19 8l-3-3L5 16z', 'M14 7l3 3'],
  '\u{1F4E6}': ['M3 7l9-4 9 4v10l-9 4-9-4z', 'M3 7l9 4 9-4', 'M12 11v10'],
  '\u{1F550}': ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 7v5l3 2'],
};

// The emoji without its presentation selector.
function keyOf(glyph) {
  return String(glyph ?? '').replace(/\uFE0F/g, '');
}

export function hasIcon(glyph) {
  return Object.hasOwn(PATHS, keyOf(glyph));
}

// One pictogram, 1em square; hidden from assistive technology like the
// emoji it stands for was in a decorative place.
export function Icon({ glyph }) {
  const paths = PATHS[keyOf(glyph)];
  if (!paths) return null;
  return (
    <svg
      className="icon"
      viewBox="0 0 24 24"
      width="1em"
      height="1em"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-glyph={keyOf(glyph)}
    >
      {paths.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

// A text that may begin with one of the pictograms: the pictogram drawn,
// the rest as text.
export function IconText({ text }) {
  const value = String(text ?? '');
  const first = [...value][0] ?? '';
  if (!hasIcon(first)) return value;
  let rest = value.slice(first.length);
  if (rest.startsWith('\uFE0F')) rest = rest.slice(1);
  return (
    <>
      <Icon glyph={first} />
      {rest}
    </>
  );
}
