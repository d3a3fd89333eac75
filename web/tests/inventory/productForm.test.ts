import { describe, expect, it } from 'vitest';
import {
  firstInvalidField,
  marginPercent,
  markupPercent,
  newProductForm,
  productFormOf,
  productInputOf,
  readMoney,
  readQuantity,
  readTaxPercent,
  readThreshold,
  validateProductForm,
  type ProductForm,
} from '../../src/lib/inventory/productForm';
import {
  categoryCounts,
  filterCounts,
  lowStockPanel,
  stockBadge,
  visibleProducts,
} from '../../src/lib/inventory/inventoryList';
import type { Product } from '../../src/lib/db/repositories/products.repo';

const form = (changes: Partial<ProductForm> = {}): ProductForm => ({
  ...newProductForm(),
  sku: 'TEA-1',
  title: 'Tea',
  sellingPrice: '12.50',
  ...changes,
});

describe('product form', () => {
  it('reads money, tax, quantities and thresholds as the shop types them', () => {
    const cases: [string, (text: string) => number | null, string, number | null][] = [
      ['money', readMoney, '12.5', 1250],
      ['money', readMoney, '١٢٫٥٠', 1250],
      ['money', readMoney, '.5', 50],
      ['money', readMoney, '12.', 1200],
      ['money', readMoney, '-1', null],
      ['money', readMoney, '1.234', null],
      ['money', readMoney, '', null],
      ['money', readMoney, '1,5', null],
      ['money', readMoney, '90071992547409.92', null],
      ['tax', readTaxPercent, '14.5', 1450],
      ['tax', readTaxPercent, '١٤', 1400],
      ['tax', readTaxPercent, '100', 10000],
      ['tax', readTaxPercent, '14.555', null],
      ['tax', readTaxPercent, '101', null],
      ['tax', readTaxPercent, '14.', null],
      ['tax', readTaxPercent, '-1', null],
      ['threshold', readThreshold, '5', 5],
      ['threshold', readThreshold, '9007199254740', 9007199254740],
      ['threshold', readThreshold, '9007199254741', null],
      ['threshold', readThreshold, '1.5', null],
      ['threshold', readThreshold, '+5', null],
    ];
    for (const [kind, read, text, value] of cases) expect(read(text), `${kind} ${text}`).toBe(value);
    expect(readQuantity('1.5', 'kg')).toBe(1500);
    expect(readQuantity('1.5', 'piece')).toBeNull();
    expect(readQuantity('-2', 'piece')).toBeNull();
    expect(readQuantity('-2', 'piece', true)).toBe(-2000);
    expect(readQuantity('0', 'piece', true)).toBeNull();
    expect(readQuantity('1.2345', 'kg')).toBeNull();
  });

  it('names the first wrong field in the order of the form', () => {
    expect(validateProductForm(form())).toEqual({});
    const bad = form({ title: ' ', sku: '', sellingPrice: 'x', costPrice: '-1', taxPercent: '101', stockQty: '1.5' });
    expect(validateProductForm(bad)).toEqual({
      title: 'editor.err.required',
      sku: 'editor.err.required',
      sellingPrice: 'editor.err.number',
      costPrice: 'editor.err.number',
      taxPercent: 'editor.err.number',
      stockQty: 'editor.err.number',
    });
    expect(firstInvalidField(validateProductForm(bad))).toBe('title');
    expect(firstInvalidField(validateProductForm(form({ stockQty: '2.5', lowThreshold: 'x' })))).toBe('stockQty');
    // A package needs the piece unit and a whole number of pieces.
    expect(validateProductForm(form({ packageChildProductId: 'p1', packageChildQty: '6' }))).toEqual({});
    expect(validateProductForm(form({ packageChildProductId: 'p1', packageChildQty: '', unit: 'kg' }))).toEqual({
      packageChildProductId: 'editor.err.number',
      packageChildQty: 'editor.err.required',
    });
    expect(validateProductForm(form({ packageChildProductId: 'p1', packageChildQty: '1.5' })).packageChildQty).toBe(
      'editor.err.number',
    );
    // A blank stock or threshold is no error.
    expect(validateProductForm(form({ stockQty: ' ', lowThreshold: '' }))).toEqual({});
  });

  it('builds the input: trimmed texts, extra barcodes split, the primary one left out', () => {
    const input = productInputOf(
      form({
        sku: ' TEA-١ ',
        barcode: ' ٦٢٢١ ',
        additionalBarcodes: '111\n 222 ,111,\n6221,,',
        scalePrefix: ' ',
        costPrice: '9',
        taxPercent: '14.5',
        stockQty: '10',
        lowThreshold: '2',
        packageChildProductId: 'piece-1',
        packageChildQty: '6',
      }),
    );
    expect(input).toEqual({
      sku: 'TEA-1',
      title: 'Tea',
      barcode: '6221',
      additionalBarcodes: ['111', '222'],
      scalePrefix: null,
      scaleCode: null,
      categoryId: null,
      costPrice: 900,
      sellingPrice: 1250,
      taxRateBp: 1450,
      stockQtyMilli: 10000,
      lowStockThreshold: 2,
      unit: 'piece',
      packageChildProductId: 'piece-1',
      packageChildQtyMilli: 6000,
    });
  });

  it('shows a product for editing with its stock field empty', () => {
    const product = {
      sku: 'S',
      title: 'T',
      category_id: 'c',
      barcode: null,
      barcodes: ['1', '2'],
      scale_prefix: null,
      scale_code: null,
      cost_price: 905,
      selling_price: 1250,
      tax_rate_bp: 1450,
      low_stock_threshold: 3,
      unit: 'kg',
      package_child_product_id: null,
      package_child_qty_milli: null,
      stock_qty_milli: 5000,
    } as unknown as Product;
    expect(productFormOf(product)).toMatchObject({
      additionalBarcodes: '1\n2',
      costPrice: '9.05',
      sellingPrice: '12.50',
      taxPercent: '14.5',
      stockQty: '',
      lowThreshold: '3',
    });
  });

  it('shows margin and markup only where they mean something', () => {
    expect(marginPercent(1250, 1000)).toBeCloseTo(20);
    expect(markupPercent(1250, 1000)).toBeCloseTo(25);
    expect(marginPercent(0, 100)).toBeNull();
    expect(markupPercent(100, 0)).toBeNull();
    expect(marginPercent(100, null)).toBeNull();
  });
});

const p = (id: string, fields: Partial<Product>): Product =>
  ({ id, title: id, active: 1, category_id: null, stock_qty_milli: 0, low_stock_threshold: 0, ...fields }) as Product;

describe('inventory list', () => {
  const products = [
    p('apple', { category_id: 'fruit', stock_qty_milli: 2000, low_stock_threshold: 5 }),
    p('banana', { category_id: 'fruit', stock_qty_milli: 0, low_stock_threshold: 5 }),
    p('cheese', { category_id: 'dairy', stock_qty_milli: 9000, low_stock_threshold: 2 }),
    p('dates', { category_id: 'fruit', active: 0, stock_qty_milli: 1000, low_stock_threshold: 5 }),
    p('eggs', { stock_qty_milli: -1000 }),
    // A threshold above the usable limit marks nothing as low.
    p('flour', { stock_qty_milli: 1000, low_stock_threshold: 9007199254741 }),
  ];

  it('counts each filter over the selected category and each category over the filter', () => {
    expect(filterCounts(products, null)).toEqual({ all: 6, low: 1, out: 2, inactive: 1 });
    expect(filterCounts(products, 'fruit')).toEqual({ all: 3, low: 1, out: 1, inactive: 1 });
    expect(Object.fromEntries(categoryCounts(products, 'out'))).toEqual({ fruit: 1 });
    expect(Object.fromEntries(categoryCounts(products, 'all'))).toEqual({ fruit: 3, dairy: 1 });
    expect(visibleProducts(products, { categoryId: null, filter: 'low', sort: 'name' }, 'en').map((x) => x.id)).toEqual(
      ['apple'],
    );
    expect(
      visibleProducts(products, { categoryId: 'fruit', filter: 'all', sort: 'stock-desc' }, 'en').map((x) => x.id),
    ).toEqual(['apple', 'dates', 'banana']);
    expect(products.map(stockBadge)).toEqual(['low', 'out', null, 'low', 'out', null]);
  });

  it('lists the largest shortfall first in the low-stock panel', () => {
    expect(lowStockPanel(products, 'en').map((x) => [x.product.id, x.shortfallMilli])).toEqual([
      ['banana', 5000],
      ['apple', 3000],
    ]);
  });
});
