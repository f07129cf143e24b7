// Small helpers for the page's elements. Strings only ever become text nodes, so nothing from
// an answer is read as markup.

export const $ = (id) => document.getElementById(id);

// Builds an element: "class", "text" and "on" (event handlers) are set as such, every other
// property as an attribute; string children become text nodes.
export function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  if (props) for (const k of Object.keys(props)) {
    if (k === 'class') e.className = props[k];
    else if (k === 'on') for (const ev of Object.keys(props.on)) e.addEventListener(ev, props.on[ev]);
    else if (k === 'text') e.textContent = props[k];
    else e.setAttribute(k, props[k]);
  }
  for (const k of kids) if (k !== null && k !== undefined) e.append(k instanceof Node ? k : String(k));
  return e;
}

export const setText = (id, t) => { $(id).textContent = t == null ? '' : String(t); };
export const show = (id, on) => { $(id).hidden = !on; };

// Runs an action with its button disabled, so a second press cannot start it twice.
export async function busy(btn, fn) {
  if (btn.disabled) return;
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  try { await fn(); } finally { btn.disabled = false; btn.removeAttribute('aria-busy'); }
}

export function onSubmit(form, fn) {
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const btn = ev.submitter || form.querySelector('button[type=submit]');
    busy(btn, () => fn(btn));
  });
}

// A result that appears below the visible part of the page is scrolled up to, so it is seen.
export function reveal(node) {
  const r = node.getBoundingClientRect();
  if (r.top > window.innerHeight - 96) node.scrollIntoView({block: 'start'});
}
