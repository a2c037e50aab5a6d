// Reading the pull request number field.

// Leading white space, an optional sign, then the digits up to the first
// other character ("  42", "42abc" read 42); no digits there gives null.
// The command's own check refuses a negative or too large number.
export function readPrNumber(text) {
  const match = /^\s*([+-]?)(\d+)/.exec(String(text ?? ''));
  if (!match) return null;
  const value = Number(match[2]);
  return match[1] === '-' ? -value : value;
}
