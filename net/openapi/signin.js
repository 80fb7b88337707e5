(function () {
  'use strict';
  var STORAGE_KEY = 'vostrel.session.jwt';
  var SCHEME = 'TokenBasedAuth';
  var DOCUMENT_URL = '/api/docs/openapi.json';
  var ERROR_COLOUR = '#b91c1c';
  var INFO_COLOUR = '#166534';

  var viewer = null;
  var accessToken = '';
  var ui = {};

  // A stored session counts only when it parses, carries a token and has not expired.
  function readSession() {
    var text;
    try {
      text = window.localStorage.getItem(STORAGE_KEY);
    } catch (e) {
      return null;
    }
    if (!text) return null;
    var session;
    try {
      session = JSON.parse(text);
    } catch (e) {
      return null;
    }
    if (!session || typeof session !== 'object') return null;
    if (typeof session.token !== 'string' || session.token === '') return null;
    if (session.expiresOn !== undefined) {
      var expires = Date.parse(session.expiresOn);
      if (isNaN(expires) || expires <= Date.now()) return null;
    }
    return session;
  }

  function storeSession(session) {
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(session));
  }

  function clearSession() {
    window.localStorage.removeItem(STORAGE_KEY);
  }

  function authorizationValue() {
    if (!accessToken) return '';
    return accessToken.indexOf('Bearer ') === 0 ? accessToken : 'Bearer ' + accessToken;
  }

  function viewerConfiguration() {
    var schemes = {};
    schemes[SCHEME] = { value: authorizationValue() };
    return {
      url: DOCUMENT_URL,
      persistAuth: true,
      darkMode: true,
      withDefaultFonts: false,
      authentication: { preferredSecurityScheme: SCHEME, securitySchemes: schemes }
    };
  }

  // Mounts the viewer once; later calls update its configuration in place.
  function showViewer() {
    var api = window.Scalar;
    if (!api || typeof api.createApiReference !== 'function') {
      console.error('The API reference viewer is not available.');
      return;
    }
    if (viewer) {
      viewer.updateConfiguration(viewerConfiguration());
    } else {
      viewer = api.createApiReference('#app', viewerConfiguration());
    }
  }

  // POSTs JSON; a non-2xx answer fails with its body text, or its status text when empty.
  async function postJson(path, body) {
    var response = await fetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body)
    });
    if (!response.ok) {
      var text = await response.text();
      throw new Error(text || response.statusText);
    }
    return response.json();
  }

  async function refresh(token) {
    var bearer = await postJson('/auth/refresh', { token: token });
    storeSession({ token: bearer.refreshToken, expiresOn: bearer.refreshExpiresOn, user: bearer.user });
    accessToken = bearer.token;
  }

  function setStatus(text, isError) {
    ui.status.textContent = text || '';
    ui.status.style.color = isError ? ERROR_COLOUR : INFO_COLOUR;
  }

  function showSignedIn(signedIn) {
    ui.signInGroup.style.display = signedIn ? 'none' : 'flex';
    ui.signOut.style.display = signedIn ? 'inline-block' : 'none';
  }

  async function signIn() {
    ui.signIn.disabled = true;
    try {
      var jwt = await postJson('/auth/login', {
        username: ui.username.value,
        password: ui.password.value
      });
      storeSession(jwt);
      await refresh(jwt.token);
      showViewer();
      showSignedIn(true);
      setStatus('', false);
    } catch (e) {
      setStatus(e && e.message ? e.message : String(e), true);
    } finally {
      ui.signIn.disabled = false;
    }
  }

  async function signOut() {
    var session = readSession();
    if (session) {
      try {
        await fetch('/auth/logout', {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ token: session.token })
        });
      } catch (e) {
        // The answer to sign-out is not examined.
      }
    }
    clearSession();
    accessToken = '';
    showViewer();
    ui.username.value = '';
    ui.password.value = '';
    showSignedIn(false);
    setStatus('', false);
  }

  function element(tag, attributes, text) {
    var node = document.createElement(tag);
    Object.keys(attributes).forEach(function (key) {
      node.setAttribute(key, attributes[key]);
    });
    if (text) node.textContent = text;
    return node;
  }

  function buildBar() {
    var bar = element('div', { id: 'vostrel-signin-bar' });
    bar.style.cssText = 'position:fixed;top:0;left:0;right:0;height:48px;z-index:1000;display:flex;' +
      'align-items:center;gap:8px;padding:0 12px;box-sizing:border-box;background:#0f172a;' +
      'border-bottom:1px solid #334155;font:14px system-ui,sans-serif;color:#e2e8f0';
    ui.signInGroup = element('div', { id: 'vostrel-signin-group' });
    ui.signInGroup.style.cssText = 'display:flex;gap:8px;align-items:center';
    ui.username = element('input', { type: 'text', placeholder: 'Username', autocomplete: 'username' });
    ui.password = element('input', { type: 'password', placeholder: 'Password', autocomplete: 'current-password' });
    ui.signIn = element('button', { type: 'button' }, 'Sign in');
    ui.signOut = element('button', { type: 'button', id: 'vostrel-signout' }, 'Sign out');
    ui.status = element('span', { id: 'vostrel-signin-status' });
    ui.signInGroup.appendChild(ui.username);
    ui.signInGroup.appendChild(ui.password);
    ui.signInGroup.appendChild(ui.signIn);
    bar.appendChild(ui.signInGroup);
    bar.appendChild(ui.signOut);
    bar.appendChild(ui.status);
    document.body.insertBefore(bar, document.body.firstChild);

    ui.signIn.addEventListener('click', signIn);
    ui.signOut.addEventListener('click', signOut);
    [ui.username, ui.password].forEach(function (input) {
      input.addEventListener('keydown', function (event) {
        if (event.key === 'Enter') signIn();
      });
    });
  }

  async function start() {
    buildBar();
    var session = readSession();
    if (session) {
      try {
        await refresh(session.token);
        showSignedIn(true);
      } catch (e) {
        clearSession();
        showSignedIn(false);
        setStatus(e && e.message ? e.message : 'Stored session expired or invalid.', true);
      }
    } else {
      showSignedIn(false);
    }
    showViewer();
  }

  if (document.readyState === 'complete') {
    start();
  } else {
    window.addEventListener('load', start);
  }
})();
