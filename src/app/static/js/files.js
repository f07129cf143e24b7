// Files that came with a message, handed to the person as downloads. Shared with the secure
// viewer, which has this file built in beside its own.
const utf8 = new TextEncoder();

// A name a file can be saved under: no folders, no control or direction characters, no
// leading dots, at most 120 characters (the extension kept), "file" when nothing is left.
export function safeName(name) {
  let s = (typeof name === 'string' ? name : '').split(/[/\\]/).pop();
  s = s.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '');
  s = s.replace(/^[\s.]+/, '').replace(/[\s.]+$/, '');
  let stem = s, ext = '';
  const dot = /\.[^.\s]{1,16}$/.exec(s);
  if (dot && dot.index > 0) { stem = s.slice(0, dot.index); ext = dot[0]; }
  let chars = Array.from(stem);
  const room = 120 - Array.from(ext).length;
  if (chars.length > room) chars = chars.slice(0, room);
  while (chars.length && utf8.encode(chars.join('') + ext).length > 255) chars.pop();
  s = (chars.join('') + ext).replace(/^[\s.]+/, '');
  return s || 'file';
}

// Saved, never shown in the page: a generic type, so the browser cannot decide to render it.
export function download(data, name) {
  const url = URL.createObjectURL(new Blob([data], {type: 'application/octet-stream'}));
  const a = document.createElement('a');
  a.href = url;
  a.download = safeName(name);
  a.rel = 'noopener';
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
