// Small helpers over the document, shared by every part of the page.

// Shown where a version or a speed is not known.
export const NO_VALUE = '\u2014';

export function byId(id) {
  return document.getElementById(id);
}

export function show(element, display) {
  if (element) element.style.display = display || '';
}

export function hide(element) {
  if (element) element.style.display = 'none';
}

export function setShown(element, shown) {
  if (shown) show(element); else hide(element);
}

// Rewriting a text, even with the same words, repaints the window; the status poll would
// cost the browser a frame every few seconds while nothing changes.
export function setTextIfChanged(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

export function whenDocumentReady(fn) {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', fn, { once: true });
  } else {
    fn();
  }
}

export function delay(ms) {
  return new Promise((resolve) => { setTimeout(resolve, ms); });
}

// Builds an element: attributes (a value of null leaves one out) and children (elements or text).
export function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) {
    node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

// An icon of the page's sprite (the <symbol>s at the top of index.html).
export function icon(name, className) {
  const svgNs = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(svgNs, 'svg');
  if (className) svg.setAttribute('class', className);
  const use = document.createElementNS(svgNs, 'use');
  use.setAttribute('href', '#' + name);
  svg.appendChild(use);
  return svg;
}
