// The browser desk's pages. Every text from the server (the database's, a datagram's)
// goes into the page as text (textContent), never as HTML.
'use strict';

const page = document.body.dataset.page;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function toLogin() {
  window.location.replace('/login');
}

async function getJson(url) {
  const r = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (r.status === 401) {
    toLogin();
    throw new Error('login');
  }
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
}

function setStatus(text, bad) {
  const s = document.getElementById('status');
  if (!s) return;
  s.textContent = text;
  s.classList.toggle('bad', !!bad);
}

async function header() {
  for (const a of document.querySelectorAll('nav a')) {
    if (a.dataset.nav === page) a.setAttribute('aria-current', 'page');
  }
  const me = await getJson('/api/me');
  document.getElementById('user').textContent = me.user;
  document.querySelector('#logout input[name=csrf]').value = me.csrf;
}

// ---- the push channel ----------------------------------------------------------

// One EventSource; the browser reconnects it by itself and sends the last id it saw.
// When it gives up (the server answered with an error), a new one is made with that id,
// unless the session is over.
function openEvents(onEvent) {
  let lastId = null;
  let source = null;
  const connect = () => {
    const url = lastId === null ? '/api/events' : '/api/events?last=' + encodeURIComponent(lastId);
    source = new EventSource(url);
    source.onopen = () => setStatus('接続中', false);
    const deliver = (data) => {
      let value;
      try {
        value = JSON.parse(data);
      } catch (err) {
        return;
      }
      onEvent(value);
    };
    // Kept events carry ids (a repeat after a catch-up is dropped); hints carry none.
    source.onmessage = (e) => {
      if (e.lastEventId) {
        const id = Number(e.lastEventId);
        if (lastId !== null && id <= lastId) return;
        lastId = id;
      }
      deliver(e.data);
    };
    source.addEventListener('hint', (e) => deliver(e.data));
    source.onerror = () => {
      setStatus('再接続中…', true);
      if (source.readyState !== EventSource.CLOSED) return;
      fetch('/api/me', { credentials: 'same-origin', cache: 'no-store' })
        .then((r) => {
          if (r.status === 401) toLogin();
          else setTimeout(connect, 2000);
        })
        .catch(() => setTimeout(connect, 2000));
    };
  };
  connect();
  window.telvaneEvents = () => source;
}

// ---- 着信 ----------------------------------------------------------------------------

const cards = new Map();
let audio = null;

function beep() {
  if (!document.getElementById('sound').checked) return;
  try {
    audio = audio || new AudioContext();
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.frequency.value = 880;
    g.gain.setValueAtTime(0.15, audio.currentTime);
    g.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.4);
    o.connect(g).connect(audio.destination);
    o.start();
    o.stop(audio.currentTime + 0.4);
  } catch (err) {
    // No sound where the browser allows none.
  }
}

function notify(ev) {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  try {
    new Notification('着信 ' + ev.telNo, { body: ev.nameS + (ev.name ? ' ' + ev.name : ''), tag: ev.card });
  } catch (err) {
    // Some browsers allow notifications from a service worker only.
  }
}

function field(dl, label, value, cls) {
  const dt = el('dt', null, label);
  const dd = el('dd', cls, value);
  dl.append(dt, dd);
}

function fillCard(card, ev) {
  card.replaceChildren();
  card.classList.toggle('unknown', !ev.known);
  card.classList.toggle('pending', !!ev.pending);
  const top = el('div', 'card-top');
  top.append(el('span', 'card-time', ev.time), el('span', 'card-tel', ev.telNo));
  const name = el('div', 'card-name');
  name.append(el('span', 'card-names', ev.nameS));
  if (ev.name && ev.name !== ev.nameS) name.append(el('span', 'card-fullname', ev.name));
  const dl = el('dl', 'card-fields');
  if (ev.user) field(dl, '担当者', ev.user);
  if (ev.contact) field(dl, '相手担当', ev.contact);
  if (ev.tokki) field(dl, '特記', ev.tokki, 'tokki');
  const links = el('div', 'card-links');
  const h = el('a', null, '通話履歴');
  h.href = '/history?tel=' + encodeURIComponent(ev.telNo);
  links.append(h);
  if (ev.tokuiId) {
    const c = el('a', null, '顧客の履歴');
    c.href = '/history?tokui=' + encodeURIComponent(ev.tokuiId);
    links.append(c);
  }
  card.append(top, name, dl, links);
}

function onCallEvent(ev) {
  if (ev.type === 'call') {
    let card = cards.get(ev.card);
    const fresh = !card;
    if (fresh) {
      card = el('article', 'card');
      card.dataset.card = ev.card;
      cards.set(ev.card, card);
      document.getElementById('cards').prepend(card);
      document.getElementById('empty').hidden = true;
      while (cards.size > 200) {
        const oldest = document.getElementById('cards').lastElementChild;
        cards.delete(oldest.dataset.card);
        oldest.remove();
      }
    }
    fillCard(card, ev);
    if (fresh && !ev.replayed) {
      beep();
      notify(ev);
    }
  } else if (ev.type === 'speak') {
    const m = el('div', 'speak');
    m.append(el('span', 'speak-time', ev.time), el('span', 'speak-text', ev.text));
    document.getElementById('messages').prepend(m);
    while (document.getElementById('messages').childElementCount > 20) {
      document.getElementById('messages').lastElementChild.remove();
    }
  } else if (ev.type === 'database') {
    if (!ev.available) setStatus('データベースに接続できません', true);
    else setStatus('接続中', false);
  }
}

function callsPage() {
  const n = document.getElementById('notify');
  const s = document.getElementById('sound');
  s.checked = localStorage.getItem('telvane.sound') === 'yes';
  s.addEventListener('change', () => {
    localStorage.setItem('telvane.sound', s.checked ? 'yes' : 'no');
    if (s.checked) {
      audio = audio || new AudioContext();
    }
  });
  if (!('Notification' in window)) n.hidden = true;
  else if (Notification.permission === 'granted') n.hidden = true;
  n.addEventListener('click', () => {
    Notification.requestPermission().then((p) => {
      if (p === 'granted') n.hidden = true;
    });
  });
  openEvents(onCallEvent);
}

// ---- 通話履歴 ------------------------------------------------------------------------

// A table row of texts; each cell carries its column's heading (a narrow screen shows
// the rows as blocks, each cell under its heading).
function rowOf(values, table) {
  const heads = table ? [...table.querySelectorAll('thead th')].map((th) => th.textContent) : [];
  const tr = el('tr');
  values.forEach((v, i) => {
    const td = el('td', null, v);
    if (heads[i]) td.dataset.label = heads[i];
    tr.append(td);
  });
  return tr;
}

function historyPage() {
  const params = new URLSearchParams(location.search);
  const tel = document.getElementById('tel');
  tel.value = params.get('tel') || '';
  const rows = document.getElementById('historyRows');
  const note = document.getElementById('historyNote');
  const more = document.getElementById('more');
  let pageNo = 0;
  const query = () => {
    const q = new URLSearchParams();
    if (params.get('tokui') && !params.get('tel')) q.set('tokui', params.get('tokui'));
    else q.set('tel', params.get('tel') || '');
    q.set('page', String(pageNo));
    return q.toString();
  };
  const load = async () => {
    more.hidden = true;
    note.textContent = '読み込み中…';
    try {
      const r = await getJson('/api/history?' + query());
      for (const row of r.rows) {
        rows.append(rowOf([row.LogDate, row.CallKind, row.TelNo, row.PeerName, row.UserName,
          row.TokuiNameS, row.Charge, row.EndDate, row.CallLength], rows.closest('table')));
      }
      note.textContent = rows.childElementCount ? rows.childElementCount + ' 件' : '通話はありません。';
      more.hidden = !r.more;
      pageNo += 1;
    } catch (err) {
      note.textContent = err.message;
    }
  };
  more.addEventListener('click', load);
  if (params.get('tel') || params.get('tokui')) load();
  else note.textContent = '電話番号を入れてください。';
}

// ---- 顧客検索 ------------------------------------------------------------------------

function searchPage() {
  const form = document.getElementById('searchForm');
  const rows = document.getElementById('searchRows');
  const note = document.getElementById('searchNote');
  const params = new URLSearchParams(location.search);
  if (params.get('q')) {
    document.getElementById('q').value = params.get('q');
    document.getElementById('by').value = params.get('by') || 'name';
  }
  const run = async () => {
    const q = new URLSearchParams({
      by: document.getElementById('by').value,
      q: document.getElementById('q').value,
    });
    history.replaceState(null, '', '/search?' + q.toString());
    rows.replaceChildren();
    note.textContent = '検索中…';
    try {
      const r = await getJson('/api/search?' + q.toString());
      for (const row of r.rows) {
        const tr = rowOf([row.TokuiCode1 + (row.TokuiCode2 ? '-' + row.TokuiCode2 : ''),
          row.TokuiNameS, row.TokuiName, row.TokuiKana, row.TelNo], rows.closest('table'));
        const td = el('td');
        const a = el('a', null, '通話履歴');
        a.href = row.TelNo ? '/history?tel=' + encodeURIComponent(row.TelNo)
          : '/history?tokui=' + encodeURIComponent(row.TokuiID);
        if (row.TelNo || row.TokuiID) td.append(a);
        tr.append(td);
        rows.append(tr);
      }
      note.textContent = r.rows.length ? r.rows.length + ' 件' + (r.more ? '（先頭のみ）' : '') : '見つかりません。';
    } catch (err) {
      note.textContent = err.message;
    }
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    run();
  });
  if (params.get('q')) run();
}

// ---- 通話記録 ------------------------------------------------------------------------

function logPage() {
  const note = document.getElementById('logNote');
  const rows = document.getElementById('logRows');
  const load = async () => {
    try {
      const r = await getJson('/api/log');
      rows.replaceChildren();
      for (const row of r.rows) {
        const tr = rowOf([row.LogDate, row.TelNo, '', row.TokuiNameS, row.UserName,
          row.TokuiUserName, row.Tokki, row.Charge, row.EndDate], rows.closest('table'));
        const kind = tr.children[2];
        if (row.SR === 'R') {
          kind.textContent = '受';
          kind.className = 'sr-r';
        } else if (row.SR === 'S') {
          kind.textContent = '送';
          kind.className = 'sr-s';
        } else {
          kind.textContent = row.SR;
        }
        if (!row.TokuiNameS && row.AltName !== undefined) {
          tr.children[3].textContent = row.AltName;
          tr.children[3].className = row.AltKnown ? 'alt-known' : 'alt-unknown';
        }
        rows.append(tr);
      }
      note.textContent = r.firstDay + ' から ' + r.rows.length + ' 件';
    } catch (err) {
      note.textContent = err.message;
    }
  };
  load();
  openEvents((ev) => {
    if (ev.type === 'log') load();
  });
}

// ---- パスワード変更 ------------------------------------------------------------------

function passwordPage() {
  const form = document.getElementById('passwordForm');
  const note = document.getElementById('passwordNote');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const fresh = document.getElementById('fresh').value;
    if (fresh !== document.getElementById('again').value) {
      note.textContent = '新しいパスワードが一致しません。';
      return;
    }
    const body = new URLSearchParams({
      csrf: document.querySelector('#logout input[name=csrf]').value,
      current: document.getElementById('current').value,
      password: fresh,
    });
    const r = await fetch('/api/password', { method: 'POST', body, credentials: 'same-origin' });
    const answer = await r.json().catch(() => ({}));
    if (r.status === 401) toLogin();
    note.textContent = r.ok ? 'パスワードを変更しました。' : (answer.error || ('HTTP ' + r.status));
    if (r.ok) {
      form.reset();
      await header();
    }
  });
}

header().then(() => {
  if (page === 'calls') callsPage();
  else if (page === 'history') historyPage();
  else if (page === 'search') searchPage();
  else if (page === 'log') logPage();
  else if (page === 'password') passwordPage();
}).catch(() => {});
