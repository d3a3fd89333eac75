// Lint rules for the UI, the store's bundled operations, their tests and
// scripts: the recommended sets of ESLint and typescript-eslint, fitted to
// the house habits. Formatting is prettier's, not ESLint's.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'dist-store/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      // TypeScript resolves names itself; the .mjs scripts run under Node.
      'no-undef': 'off',
      // On a store register a repository call is forwarded with its caller's
      // own argument list (forward(name, arguments)).
      'prefer-rest-params': 'off',
      // A leading underscore names a value left out on purpose.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
      ],
    },
  },
);
